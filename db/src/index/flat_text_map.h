// A hash map from text to a value, laid out flat: the entries sit in one
// dense vector (which iteration walks, in insertion order until an erase
// moves the last entry into the freed place), and the lookup table is an
// open-addressing array of 64-bit cells, each holding 32 bits of the key's
// hash and the entry's index. A lookup touches one cell and, on a hash match,
// one entry; an insert allocates nothing but the key's text (and, now and
// then, a larger table or entry vector). Linear probing with backward-shift
// erase, so no tombstones pile up. At most 2^32 - 1 entries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halden {

template <class V>
class FlatTextMap {
 public:
  struct Entry {
    std::string key;
    V value;
  };

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // Room for `n` entries without a regrowth of the table.
  void reserve(std::size_t n) {
    entries_.reserve(n);
    if (n * 2 > table_.size()) rehash(capacity_for(n));
  }

  // The entries, dense. Their order is stable except across `erase`.
  std::vector<Entry>& entries() noexcept { return entries_; }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  static constexpr std::uint32_t kNone = 0xffffffffu;

  // The index of the key's entry, or kNone.
  std::uint32_t find(std::string_view key) const noexcept {
    if (entries_.empty()) return kNone;
    const std::uint64_t h = hash(key);
    const std::uint32_t tag = tag_of(h);
    const std::size_t mask = table_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const std::uint64_t cell = table_[at];
      if (cell == 0) return kNone;
      if (static_cast<std::uint32_t>(cell >> 32) == tag) {
        const auto index = static_cast<std::uint32_t>(cell) - 1;
        if (entries_[index].key == key) return index;
      }
    }
  }

  // The index of the key's entry, made with a value-initialised value when
  // missing.
  std::uint32_t find_or_insert(std::string_view key) { return find_or_insert(key, hash(key)); }

  // Lookups of many keys in a row: `hash` gives a key's hash, `prefetch`
  // starts loading the table cell where its lookup begins (so that the
  // lookups' memory accesses overlap), and `find_or_insert` takes the hash
  // instead of computing it again.
  static std::uint64_t hash(std::string_view key) noexcept {
    return std::hash<std::string_view>{}(key);
  }
  void prefetch(std::uint64_t h) const noexcept {
    if (!table_.empty()) __builtin_prefetch(&table_[h & (table_.size() - 1)]);
  }
  std::uint32_t find_or_insert(std::string_view key, std::uint64_t h) {
    if ((entries_.size() + 1) * 2 > table_.size()) rehash(capacity_for(entries_.size() + 1));
    const std::uint32_t tag = tag_of(h);
    const std::size_t mask = table_.size() - 1;
    std::size_t at = h & mask;
    for (;; at = (at + 1) & mask) {
      const std::uint64_t cell = table_[at];
      if (cell == 0) break;
      if (static_cast<std::uint32_t>(cell >> 32) == tag) {
        const auto index = static_cast<std::uint32_t>(cell) - 1;
        if (entries_[index].key == key) return index;
      }
    }
    const auto index = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(Entry{std::string(key), V{}});
    table_[at] = (static_cast<std::uint64_t>(tag) << 32) | (index + 1);
    return index;
  }

  V& operator[](std::string_view key) { return entries_[find_or_insert(key)].value; }

  // Removes the entry at `index`; the last entry takes its place.
  void erase(std::uint32_t index) {
    const std::size_t mask = table_.size() - 1;
    std::size_t hole = cell_of(index);
    // Backward shift: every following cell of the run that may sit at the
    // hole moves back into it.
    for (std::size_t at = (hole + 1) & mask; table_[at] != 0; at = (at + 1) & mask) {
      const std::size_t home = home_of(static_cast<std::uint32_t>(table_[at]) - 1);
      if (((at - home) & mask) >= ((at - hole) & mask)) {
        table_[hole] = table_[at];
        hole = at;
      }
    }
    table_[hole] = 0;
    const auto last = static_cast<std::uint32_t>(entries_.size() - 1);
    if (index != last) {
      const std::size_t moved = cell_of(last);
      table_[moved] = (table_[moved] & 0xffffffff00000000ull) | (index + 1);
      entries_[index] = std::move(entries_[last]);
    }
    entries_.pop_back();
  }

  void clear() noexcept {
    entries_.clear();
    table_.clear();
  }

 private:
  // The high half of the hash: the low bits place the cell.
  static std::uint32_t tag_of(std::uint64_t h) noexcept { return static_cast<std::uint32_t>(h >> 32); }
  static std::size_t capacity_for(std::size_t n) {
    std::size_t c = 16;
    while (c < n * 2) c *= 2;
    return c;
  }

  std::size_t home_of(std::uint32_t index) const noexcept {
    return hash(entries_[index].key) & (table_.size() - 1);
  }
  // The table cell that holds `index` (which is present).
  std::size_t cell_of(std::uint32_t index) const noexcept {
    const std::size_t mask = table_.size() - 1;
    std::size_t at = home_of(index);
    while (static_cast<std::uint32_t>(table_[at]) != index + 1) at = (at + 1) & mask;
    return at;
  }

  void rehash(std::size_t capacity) {
    std::vector<std::uint64_t> table(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      const std::uint64_t h = hash(entries_[i].key);
      std::size_t at = h & mask;
      while (table[at] != 0) at = (at + 1) & mask;
      table[at] = (static_cast<std::uint64_t>(tag_of(h)) << 32) | (i + 1);
    }
    table_ = std::move(table);
  }

  std::vector<Entry> entries_;
  std::vector<std::uint64_t> table_;  // 0: empty; else tag << 32 | (index + 1)
};

}  // namespace halden
