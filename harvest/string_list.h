// A list of strings with free entries.
//
// Indexed from 0, it starts with one empty entry; an empty string is a free
// entry. Insert stores a new value in the lowest-indexed free entry and grows by
// one entry at the end only when none is free. Look-ups answer exactly as a
// linear scan from index 0 would, but through an index kept beside the entries,
// so rebuilding a queue of many links stays linear. Not thread-safe: the owner
// guards it.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace velonix {

class StringList {
 public:
  StringList();  // one empty entry

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] const std::string& operator[](std::size_t i) const { return entries_.at(i); }
  [[nodiscard]] const std::vector<std::string>& entries() const { return entries_; }

  // Replaces entry i (which must exist).
  void Set(std::size_t i, std::string value);
  // Grows the list by one entry at the end; returns its index.
  std::size_t Append(std::string value);
  // Back to one empty entry.
  void Reset();
  // Shrinks or grows to n entries (n >= 1); new entries are empty.
  void Resize(std::size_t n);

  // True when some entry equals value (for "" : when some entry is free).
  [[nodiscard]] bool Exists(const std::string& value) const;
  // Lowest index whose entry equals value, or -1.
  [[nodiscard]] long Find(const std::string& value) const;
  // Lowest free index, or -1 when none is free.
  [[nodiscard]] long LowestFree() const;
  // InsertItem: -1 when value already exists; else stores it in the lowest free
  // entry (appending one when none is free) and returns that index.
  long Insert(const std::string& value);

  friend bool operator==(const StringList& a, const StringList& b) { return a.entries_ == b.entries_; }

 private:
  void Index(std::size_t i);
  void Unindex(std::size_t i);

  std::vector<std::string> entries_;
  std::unordered_map<std::string, std::set<std::size_t>> positions_;  // non-empty values
  std::set<std::size_t> free_;
};

}  // namespace velonix
