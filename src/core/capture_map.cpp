#include "core/capture_map.h"

#include <string_view>
#include <unordered_map>

namespace cw::core {

CaptureMap CaptureMap::from_entries(std::vector<Entry> entries) {
    CaptureMap map;
    // Small maps (every map a match builds) stay on the plain scan.
    constexpr std::size_t kIndexFrom = 16;
    if (entries.size() < kIndexFrom) {
        for (auto& [key, value] : entries) map.insert_or_assign(std::move(key), std::move(value));
        return map;
    }
    // Reserved up front, so the keys the index views never move.
    map.entries_.reserve(entries.size());
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(entries.size());
    for (auto& [key, value] : entries) {
        if (auto found = index.find(key); found != index.end()) {
            map.entries_[found->second].second = std::move(value);
            continue;
        }
        map.entries_.emplace_back(std::move(key), std::move(value));
        index.emplace(map.entries_.back().first, map.entries_.size() - 1);
    }
    return map;
}

}  // namespace cw::core
