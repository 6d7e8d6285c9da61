/*
 * Keeps a tree of keys and values in memory and serves it through functions shaped like the Win32
 * registry calls. Open and create turn a path into a handle, and the handle maps back to a
 * case-folded path that query and set look up in the tree. Refresh runs before the tree is
 * consulted on open, create and set, and Persist runs after a value is set. One mutex covers the
 * tree, the handle table and both hooks.
 */
#include "platform/memory_registry.h"

#include <algorithm>
#include <cstring>

namespace velonix {

// Copies the non-empty pieces between backslashes and writes a separator only before the second
// and later ones, so "\A\\B" becomes "A\B". The loop also runs with start equal to the size, which
// is harmless: find then gives npos and the empty piece is skipped.
std::string MemoryRegistry::NormalizePath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      if (!out.empty()) out += '\\';
      out.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

// Changes only the bytes A to Z, so names that differ in the case of a non-ASCII letter stay
// different keys. Folding twice gives the same text, which lets callers pass paths that are
// already folded.
std::string MemoryRegistry::Fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects a normalized path. The "" entry is put in first so that the hive itself can hold values.
bool MemoryRegistry::AddKey(Tree& tree, const std::string& path) {
  tree.try_emplace(std::string());
  if (path.empty()) return false;
  bool added = false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = path.find('\\', pos);
    std::string prefix = path.substr(0, end);
    // Walks the prefixes from the top: "A\B\C" adds "a", "a\b" and "a\b\c" where they are absent.
    // An entry that exists keeps its values and its first spelling.
    auto [it, inserted] = tree.try_emplace(Fold(prefix));
    if (inserted) it->second.path = prefix;
    // Overwritten on each pass, so the result speaks for the last prefix, the full path, and not
    // for a parent that had to be added.
    added = inserted;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return added;
}

RegStatus MemoryRegistry::RegOpenKeyEx(HKEY hive, std::string_view sub_key, std::uint32_t /*options*/,
                                       std::uint32_t /*access*/, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = 0;
  MutexLock lock(mutex_);
  std::string folded;
  if (hive == HKEY_CURRENT_USER) {
    folded = Fold(NormalizePath(sub_key));
  } else if (auto open = open_keys_.find(hive); open != open_keys_.end()) {
    // A sub-key of an open key, as Win32 allows.
    std::string rest = Fold(NormalizePath(sub_key));
    folded = open->second.empty() ? rest : rest.empty() ? open->second : open->second + "\\" + rest;
  } else {
    return ERROR_INVALID_HANDLE;
  }
  Refresh(tree_);
  // The empty path names the hive, which opens even before the tree has an entry for it.
  if (!folded.empty() && tree_.find(folded) == tree_.end()) return ERROR_FILE_NOT_FOUND;
  // Each open takes a fresh number, even for a key that is already open, so every handle needs its
  // own close.
  HKEY handle = next_handle_++;
  open_keys_.emplace(handle, folded);
  *result = handle;
  return ERROR_SUCCESS;
}

// Looks at the handle table only. The key may have left the tree since it was opened, so callers
// still have to check the tree. On false, folded is left as it was.
bool MemoryRegistry::FoldedPathOf(HKEY key, std::string& folded) const {
  if (key == HKEY_CURRENT_USER) {
    folded.clear();
    return true;
  }
  const auto open = open_keys_.find(key);
  if (open == open_keys_.end()) return false;
  folded = open->second;
  return true;
}

RegStatus MemoryRegistry::RegQueryValueEx(HKEY key, std::string_view value_name, std::uint32_t* type,
                                          std::uint8_t* data, std::uint32_t* size) {
  MutexLock lock(mutex_);
  std::string folded_key;
  if (!FoldedPathOf(key, folded_key)) return ERROR_INVALID_HANDLE;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  // An open key reads the tree as its open brought it up to date: one check of
  // the storage per open-query-close sequence, not per query.
  if (key == HKEY_CURRENT_USER) Refresh(tree_);
  auto k = tree_.find(folded_key);
  if (k == tree_.end()) return ERROR_FILE_NOT_FOUND;
  auto v = k->second.values.find(Fold(value_name));
  if (v == k->second.values.end()) return ERROR_FILE_NOT_FOUND;
  const Value& value = v->second;
  if (type != nullptr) *type = value.type;
  const auto length = static_cast<std::uint32_t>(value.data.size());
  // Without a buffer this is a size request: the caller gets the type and length, allocates, and
  // asks again.
  if (data == nullptr) {
    if (size != nullptr) *size = length;
    return ERROR_SUCCESS;
  }
  // Nothing is copied into a buffer that is too small. The size needed is reported, and the type
  // has already been written.
  if (*size < length) {
    *size = length;
    return ERROR_MORE_DATA;
  }
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (length > 0) std::memcpy(data, value.data.data(), length);
  *size = length;
  return ERROR_SUCCESS;
}

RegStatus MemoryRegistry::RegCreateKeyEx(HKEY hive, std::string_view sub_key, std::uint32_t /*reserved*/,
                                         std::string_view /*class_name*/, std::uint32_t /*options*/,
                                         std::uint32_t /*access*/, HKEY* result, std::uint32_t* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = 0;
  MutexLock lock(mutex_);
  std::string path;
  // Unlike in RegOpenKeyEx, the path keeps its case here, because AddKey stores it as the spelling
  // of a new key. It is folded only for the handle table.
  if (hive == HKEY_CURRENT_USER) {
    path = NormalizePath(sub_key);
  } else if (auto open = open_keys_.find(hive); open != open_keys_.end()) {
    std::string rest = NormalizePath(sub_key);
    // Keep the parent's own spelling for the part that exists.
    auto parent = tree_.find(open->second);
    // If the parent is no longer in the tree, its folded path is the only spelling left to build
    // on.
    std::string base = parent != tree_.end() ? parent->second.path : open->second;
    path = base.empty() ? rest : rest.empty() ? base : base + "\\" + rest;
  } else {
    return ERROR_INVALID_HANDLE;
  }
  Refresh(tree_);
  // A new key exists in memory at once; it reaches the file with its first
  // value, as an empty key holds nothing worth keeping.
  const bool created = AddKey(tree_, path);
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  HKEY handle = next_handle_++;
  open_keys_.emplace(handle, Fold(path));
  *result = handle;
  return ERROR_SUCCESS;
}

RegStatus MemoryRegistry::RegSetValueEx(HKEY key, std::string_view value_name, std::uint32_t /*reserved*/,
                                        std::uint32_t type, const std::uint8_t* data, std::uint32_t size) {
  // A null pointer with size 0 is allowed and stores an empty value.
  if (data == nullptr && size > 0) return ERROR_INVALID_PARAMETER;
  if (size > kMaxRegistryValueSize) return ERROR_INVALID_PARAMETER;
  MutexLock lock(mutex_);
  std::string folded_key;
  if (!FoldedPathOf(key, folded_key)) return ERROR_INVALID_HANDLE;
  Refresh(tree_);
  // The key may have gone with a reload (another process rewrote the file):
  // writing through a handle brings it back, as the handle still names it.
  Tree before = tree_;
  // Must come after the copy above, so that a failed write also takes back the keys added here.
  if (tree_.find(folded_key) == tree_.end()) AddKey(tree_, folded_key);
  Key& k = tree_[folded_key];
  auto [it, inserted] = k.values.try_emplace(Fold(value_name));
  // Later writes under another case replace the type and data but keep the first spelling of the
  // name.
  if (inserted) it->second.name = std::string(value_name);
  it->second.type = type;
  it->second.data.assign(data, data + size);
  if (!Persist(tree_)) {
    tree_ = std::move(before);
    return ERROR_WRITE_FAULT;
  }
  return ERROR_SUCCESS;
}

// Closing HKEY_CURRENT_USER succeeds and changes nothing, as it has no entry in the table. Closing
// any other handle twice gives ERROR_INVALID_HANDLE the second time.
RegStatus MemoryRegistry::RegCloseKey(HKEY key) {
  MutexLock lock(mutex_);
  if (key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  return open_keys_.erase(key) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

std::size_t MemoryRegistry::OpenKeyCount() const {
  MutexLock lock(mutex_);
  return open_keys_.size();
}

}  // namespace velonix
