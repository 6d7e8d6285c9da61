#include "harvest/string_list.h"

namespace velonix {

StringList::StringList() { Reset(); }

void StringList::Index(std::size_t i) {
  if (entries_[i].empty()) {
    free_.insert(i);
  } else {
    positions_[entries_[i]].insert(i);
  }
}

void StringList::Unindex(std::size_t i) {
  if (entries_[i].empty()) {
    free_.erase(i);
    return;
  }
  auto it = positions_.find(entries_[i]);
  if (it == positions_.end()) return;
  it->second.erase(i);
  if (it->second.empty()) positions_.erase(it);
}

void StringList::Set(std::size_t i, std::string value) {
  Unindex(i);
  entries_.at(i) = std::move(value);
  Index(i);
}

std::size_t StringList::Append(std::string value) {
  entries_.push_back(std::move(value));
  Index(entries_.size() - 1);
  return entries_.size() - 1;
}

void StringList::Reset() {
  entries_.assign(1, std::string());
  positions_.clear();
  free_.clear();
  free_.insert(0);
}

void StringList::Resize(std::size_t n) {
  if (n == 0) n = 1;
  while (entries_.size() > n) {
    Unindex(entries_.size() - 1);
    entries_.pop_back();
  }
  while (entries_.size() < n) Append(std::string());
}

bool StringList::Exists(const std::string& value) const {
  if (value.empty()) return !free_.empty();
  return positions_.count(value) != 0;
}

long StringList::Find(const std::string& value) const {
  if (value.empty()) return LowestFree();
  auto it = positions_.find(value);
  if (it == positions_.end() || it->second.empty()) return -1;
  return static_cast<long>(*it->second.begin());
}

long StringList::LowestFree() const { return free_.empty() ? -1 : static_cast<long>(*free_.begin()); }

long StringList::Insert(const std::string& value) {
  if (Exists(value)) return -1;
  long slot = LowestFree();
  if (slot < 0) return static_cast<long>(Append(value));
  Set(static_cast<std::size_t>(slot), value);
  return slot;
}

}  // namespace velonix
