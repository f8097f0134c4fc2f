#include "store/store_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "store/sqlite.h"

namespace cw::store {

namespace {

/// The layer the store's one wraps: SQLite's default.
sqlite3_vfs* base_vfs = nullptr;

constexpr std::int64_t kWalHeaderBytes = 32;
constexpr std::int64_t kFrameHeaderBytes = 24;
constexpr std::uint32_t kWalMagic = 0x377f0682;  // either byte order of the checksums: ...82 or ...83

std::uint32_t big_endian_32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

/// The open log: the file SQLite's layer opened, and the bytes written to it that are not in it yet, one
/// run of them from `start` on.
struct WalFile {
    sqlite3_file base;  // first: SQLite sees this, with our methods
    sqlite3_file* real = nullptr;
    unsigned char* gathered = nullptr;
    unsigned used = 0;
    sqlite3_int64 start = 0;
    /// A frame's bytes (its header and a page), once the log's header told the page size; 0 until then,
    /// and nothing is gathered while it is 0.
    std::int64_t frame_bytes = 0;
    bool header_read = false;  // whether the log's header was looked for in the file
};

/// Where in the memory SQLite gives a log the file of SQLite's own layer lives: after ours.
constexpr std::size_t kRealOffset =
    (sizeof(WalFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

WalFile& wal_of(sqlite3_file* file) {
    return *reinterpret_cast<WalFile*>(file);
}

/// Learns the frame size from a log header; a text that is not one teaches nothing.
void learn_header(WalFile& wal, const unsigned char* header) {
    if ((big_endian_32(header) & 0xfffffffe) != kWalMagic) return;
    const std::uint32_t page_size = big_endian_32(header + 8);
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return;
    wal.frame_bytes = kFrameHeaderBytes + page_size;
}

/// The most one write of SQLite's layer takes: it writes no more than 128 KiB - 1 bytes of a call.
constexpr unsigned kMaxWrite = 124 * 1024;

int write_gathered(WalFile& wal) {
    const unsigned used = wal.used;
    wal.used = 0;
    for (unsigned at = 0; at < used;) {
        const unsigned piece = std::min(used - at, kMaxWrite);
        const int rc =
            wal.real->pMethods->xWrite(wal.real, wal.gathered + at, static_cast<int>(piece), wal.start + at);
        if (rc != SQLITE_OK) return rc;
        at += piece;
    }
    return SQLITE_OK;
}

int wal_close(sqlite3_file* file) {
    WalFile& wal = wal_of(file);
    const int written = write_gathered(wal);
    const int closed = wal.real->pMethods ? wal.real->pMethods->xClose(wal.real) : SQLITE_OK;
    std::free(wal.gathered);
    wal.gathered = nullptr;
    return written != SQLITE_OK ? written : closed;
}

int wal_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    WalFile& wal = wal_of(file);
    if (const int rc = write_gathered(wal); rc != SQLITE_OK) return rc;
    return wal.real->pMethods->xRead(wal.real, data, amount, offset);
}

int wal_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    WalFile& wal = wal_of(file);
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (offset == 0 && amount >= kWalHeaderBytes) learn_header(wal, bytes);
    if (wal.frame_bytes == 0 && !wal.header_read) {
        // Frames appended to a log whose header another run (or connection) wrote.
        wal.header_read = true;
        unsigned char header[kWalHeaderBytes];
        if (wal.real->pMethods->xRead(wal.real, header, sizeof header, 0) == SQLITE_OK)
            learn_header(wal, header);
    }
    if (wal.frame_bytes != 0 && wal.gathered == nullptr)
        wal.gathered = static_cast<unsigned char*>(std::malloc(kWalGatherBytes));
    const bool follows = wal.used > 0 && offset == wal.start + wal.used &&
                         wal.used + static_cast<unsigned>(amount) <= kWalGatherBytes;
    if (wal.used > 0 && !follows) {
        if (const int rc = write_gathered(wal); rc != SQLITE_OK) return rc;
    }
    if (wal.frame_bytes == 0 || wal.gathered == nullptr || amount <= 0 ||
        static_cast<unsigned>(amount) > kMaxWrite)
        return wal.real->pMethods->xWrite(wal.real, data, amount, offset);
    if (wal.used == 0) wal.start = offset;
    std::memcpy(wal.gathered + wal.used, bytes, static_cast<std::size_t>(amount));
    wal.used += static_cast<unsigned>(amount);
    // A frame that ends here: once it is a commit frame (its header gives the database's size), the
    // transaction is complete and goes to the file now. One whose header is not among the gathered bytes
    // might be one.
    const sqlite3_int64 end = offset + amount;
    if (end > kWalHeaderBytes && (end - kWalHeaderBytes) % wal.frame_bytes == 0) {
        const sqlite3_int64 frame = end - wal.frame_bytes;
        if (frame < wal.start || big_endian_32(wal.gathered + (frame - wal.start) + 4) != 0)
            return write_gathered(wal);
    }
    return SQLITE_OK;
}

int wal_truncate(sqlite3_file* file, sqlite3_int64 size) {
    WalFile& wal = wal_of(file);
    if (const int rc = write_gathered(wal); rc != SQLITE_OK) return rc;
    return wal.real->pMethods->xTruncate(wal.real, size);
}

int wal_sync(sqlite3_file* file, int flags) {
    WalFile& wal = wal_of(file);
    if (const int rc = write_gathered(wal); rc != SQLITE_OK) return rc;
    return wal.real->pMethods->xSync(wal.real, flags);
}

int wal_file_size(sqlite3_file* file, sqlite3_int64* size) {
    WalFile& wal = wal_of(file);
    if (const int rc = write_gathered(wal); rc != SQLITE_OK) return rc;
    return wal.real->pMethods->xFileSize(wal.real, size);
}

int wal_lock(sqlite3_file* file, int level) {
    sqlite3_file* real = wal_of(file).real;
    return real->pMethods->xLock(real, level);
}

int wal_unlock(sqlite3_file* file, int level) {
    sqlite3_file* real = wal_of(file).real;
    return real->pMethods->xUnlock(real, level);
}

int wal_check_reserved_lock(sqlite3_file* file, int* out) {
    sqlite3_file* real = wal_of(file).real;
    return real->pMethods->xCheckReservedLock(real, out);
}

int wal_file_control(sqlite3_file* file, int op, void* arg) {
    WalFile& wal = wal_of(file);
    if (const int rc = write_gathered(wal); rc != SQLITE_OK) return rc;
    return wal.real->pMethods->xFileControl(wal.real, op, arg);
}

int wal_sector_size(sqlite3_file* file) {
    sqlite3_file* real = wal_of(file).real;
    return real->pMethods->xSectorSize(real);
}

int wal_device_characteristics(sqlite3_file* file) {
    sqlite3_file* real = wal_of(file).real;
    return real->pMethods->xDeviceCharacteristics(real);
}

// The shared-memory and memory-map methods are those of the database file; SQLite asks none of a log.
// They are passed on where SQLite's layer has them.
int wal_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
    sqlite3_file* real = wal_of(file).real;
    if (real->pMethods->iVersion < 2 || real->pMethods->xShmMap == nullptr) return SQLITE_IOERR_SHMMAP;
    return real->pMethods->xShmMap(real, page, page_size, extend, out);
}

int wal_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    sqlite3_file* real = wal_of(file).real;
    if (real->pMethods->iVersion < 2 || real->pMethods->xShmLock == nullptr) return SQLITE_IOERR_SHMLOCK;
    return real->pMethods->xShmLock(real, offset, n, flags);
}

void wal_shm_barrier(sqlite3_file* file) {
    sqlite3_file* real = wal_of(file).real;
    if (real->pMethods->iVersion >= 2 && real->pMethods->xShmBarrier != nullptr)
        real->pMethods->xShmBarrier(real);
}

int wal_shm_unmap(sqlite3_file* file, int delete_flag) {
    sqlite3_file* real = wal_of(file).real;
    if (real->pMethods->iVersion < 2 || real->pMethods->xShmUnmap == nullptr) return SQLITE_OK;
    return real->pMethods->xShmUnmap(real, delete_flag);
}

int wal_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    WalFile& wal = wal_of(file);
    *out = nullptr;
    if (wal.real->pMethods->iVersion < 3 || wal.real->pMethods->xFetch == nullptr) return SQLITE_OK;
    if (const int rc = write_gathered(wal); rc != SQLITE_OK) return rc;
    return wal.real->pMethods->xFetch(wal.real, offset, amount, out);
}

int wal_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    sqlite3_file* real = wal_of(file).real;
    if (real->pMethods->iVersion < 3 || real->pMethods->xUnfetch == nullptr) return SQLITE_OK;
    return real->pMethods->xUnfetch(real, offset, page);
}

const sqlite3_io_methods kWalMethods = {
    3,
    wal_close,
    wal_read,
    wal_write,
    wal_truncate,
    wal_sync,
    wal_file_size,
    wal_lock,
    wal_unlock,
    wal_check_reserved_lock,
    wal_file_control,
    wal_sector_size,
    wal_device_characteristics,
    wal_shm_map,
    wal_shm_lock,
    wal_shm_barrier,
    wal_shm_unmap,
    wal_fetch,
    wal_unfetch,
};

int store_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    // Every other file is SQLite's layer's own, in the memory SQLite gave it.
    if ((flags & SQLITE_OPEN_WAL) == 0) return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
    WalFile& wal = *new (file) WalFile{};
    wal.base.pMethods = nullptr;
    wal.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kRealOffset);
    wal.real->pMethods = nullptr;
    const int rc = base_vfs->xOpen(base_vfs, name, wal.real, flags, out_flags);
    if (rc != SQLITE_OK || wal.real->pMethods == nullptr) {
        if (wal.real->pMethods != nullptr) wal.real->pMethods->xClose(wal.real);
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    wal.base.pMethods = &kWalMethods;
    return SQLITE_OK;
}

int store_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    const std::string_view text(name);
    if (!text.starts_with("/proc/self/fd/")) return base_vfs->xFullPathname(base_vfs, name, size, out);
    if (text.size() + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, text.size() + 1);
    return SQLITE_OK;
}

}  // namespace

const char* store_vfs() {
    static const char* const name = [] {
        configure_sqlite();
        static sqlite3_vfs vfs;
        base_vfs = sqlite3_vfs_find(nullptr);
        if (base_vfs == nullptr) return static_cast<const char*>(nullptr);
        vfs = *base_vfs;
        // pAppData stays the default layer's own: its methods, which this one lends, read it.
        vfs.zName = "cw-store";
        vfs.szOsFile = static_cast<int>(kRealOffset) + base_vfs->szOsFile;
        vfs.xOpen = store_open;
        vfs.xFullPathname = store_full_pathname;
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : static_cast<const char*>(nullptr);
    }();
    return name;
}

}  // namespace cw::store
