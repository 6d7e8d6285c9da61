// The cache store's folder, checked once at start, before the store uses it.
//
// What the store holds tells which pages the user visited (entry names are a
// hash of the URL), so the folder is the user's alone: one that does not exist
// is made with mode 0700, one the user owns is set to 0700. A folder that
// belongs to someone else, cannot be made or written, or a path that is not a
// folder is refused, in words that name the folder and the reason; nothing
// then is changed. A full disk is no reason to refuse: the store makes room.
// Thread-safe (no state of its own); it follows a symbolic link and judges
// the folder it leads to.
#pragma once

#include <filesystem>
#include <string>

namespace velonix {

struct CacheFolderCheck {
  bool ok = false;
  // When refused: "the cache folder /path is a file, not a folder", "... belongs
  // to another user (uid 65534)", "... cannot be created: Read-only file
  // system", "... cannot be written: ...". Empty when ok.
  std::string problem;
  [[nodiscard]] explicit operator bool() const { return ok; }
};

// Makes `folder` (and its missing parents) or checks the one there, as above.
CacheFolderCheck PrepareCacheFolder(const std::filesystem::path& folder);

}  // namespace velonix
