#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cw::core {

/// One capture as a match finds it, before any map is built: views of the rule's capture name and of the
/// matched text (or a fixed text), valid as long as the line and the rule set are.
struct CaptureView {
    std::string_view name;
    std::string_view value;
};

/// A map from text to text that keeps its entries in insertion order (the order they are written
/// in). Inserting an existing key replaces its value in place, at the earlier position. Lookups are
/// linear: the maps are small (a match's named groups, a rule example's expectations).
class CaptureMap {
  public:
    using Entry = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Entry>::const_iterator;

    CaptureMap() = default;
    CaptureMap(std::initializer_list<Entry> entries) {
        for (const auto& entry : entries) insert_or_assign(entry.first, entry.second);
    }

    /// Adds `key` at the end, or replaces the value of an existing `key` where it stands.
    void insert_or_assign(std::string key, std::string value) {
        for (auto& entry : entries_) {
            if (entry.first == key) {
                entry.second = std::move(value);
                return;
            }
        }
        entries_.emplace_back(std::move(key), std::move(value));
    }

    /// Adds `key` at the end; the caller knows the map does not hold it.
    void append_new(std::string_view key, std::string_view value) { entries_.emplace_back(key, value); }

    /// A map of `entries` in their order, a repeated key keeping its later value at its first position,
    /// as `insert_or_assign` one by one would give, but linear in the number of entries: readers of
    /// outside input build maps with it, where a long object must not cost quadratic time.
    static CaptureMap from_entries(std::vector<Entry> entries);

    /// The value of `key`, or null.
    const std::string* find(std::string_view key) const noexcept {
        for (const auto& entry : entries_) {
            if (entry.first == key) return &entry.second;
        }
        return nullptr;
    }
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

    void reserve(std::size_t count) { entries_.reserve(count); }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    const std::vector<Entry>& entries() const noexcept { return entries_; }

    /// Equal when the same entries stand in the same order.
    friend bool operator==(const CaptureMap&, const CaptureMap&) = default;

  private:
    std::vector<Entry> entries_;
};

}  // namespace cw::core
