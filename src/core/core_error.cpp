/*
 * Turns each case of `CoreError` into its fixed message text by visiting the error's variant with
 * a local visitor that has one overload per case. Numbers are formatted in decimal, and bucket ids
 * through their own fmt formatting. The `Other` case puts the wrapped `ModelError`'s own text
 * after a "core error: " prefix.
 */
#include "core/core_error.h"

#include <fmt/format.h>

namespace cw::core {

std::string CoreError::display() const {
    // `std::visit` needs an overload for every alternative of `Detail`, so adding a case to the
    // variant means adding its text here, or the code will not compile.
    struct Visitor {
        std::string operator()(const BucketExists& e) const {
            return fmt::format("bucket '{}' already exists", e.bucket_id);
        }
        std::string operator()(const BucketNotFound& e) const {
            return fmt::format("bucket '{}' not found", e.bucket_id);
        }
        std::string operator()(const BucketMismatch& e) const {
            return fmt::format("event bucket mismatch: event.bucket_id={} but appending to {}",
                               e.event_bucket_id, e.target_bucket_id);
        }
        std::string operator()(const SeqNotGreater& e) const {
            // The adjacent literals join into one format string.
            return fmt::format(
                "event seq {} is not greater than the bucket tail seq {} (manager assigns seq monotonically; "
                "do not "
                "pre-set)",
                e.seq, e.tail_seq);
        }
        std::string operator()(const SeqNotFound& e) const {
            return fmt::format("event seq {} not found in bucket '{}'", e.seq, e.bucket_id);
        }
        std::string operator()(const PresetSeqOnEmpty& e) const {
            return fmt::format(
                "caller pre-set a nonzero seq {} on the first event of empty bucket '{}' (the manager "
                "assigns seq "
                "monotonically from 1; do not pre-set)",
                e.seq, e.bucket_id);
        }
        std::string operator()(const SeqExhausted& e) const {
            return fmt::format(
                "bucket '{}' seq space exhausted at u64::MAX (tail {}); cannot assign a new monotonic seq",
                e.bucket_id, e.tail_seq);
        }
        std::string operator()(const Other& e) const {
            return fmt::format("core error: {}", e.error.display());
        }
    };
    // Dispatches on whichever case the error currently holds.
    return std::visit(Visitor{}, detail());
}

}  // namespace cw::core
