// Where the launched browsers keep their profiles: $XDG_DATA_HOME/velonix
// (~/.local/share/velonix), apart from the cache folder, so that emptying the
// cache never costs that browser its logins, history and session.
//
// Earlier versions kept them in the cache folder; MoveProfileOnce carries
// one over the first time, whole (symbolic links as links, modes and times
// kept), by a rename on one file system and by a copy and a rename across
// two. The copy is made beside the new place under a temporary name and
// renamed into it only when complete, and the old profile is removed only
// after that, so a failure at any step leaves the old one as it was and
// nothing half-made at the new place. Thread-safe (no state of its own).
#pragma once

#include <filesystem>
#include <string>

namespace velonix {

// $XDG_DATA_HOME/velonix, else $HOME/.local/share/velonix, else a folder
// under the system's temporary folder.
std::filesystem::path DefaultProfileHome();

struct ProfileMove {
  // The profile folder to use: `to`, or `from` when it could not be moved.
  std::filesystem::path use;
  bool moved = false;
  // Why `from` was left where it is; empty when there was nothing to say.
  std::string problem;
};

// Moves the profile folder `from` to `to` when `from` exists and `to` does
// not. An existing `to` is the profile in use and is never written over:
// `from` is left as it is, and problem names both. A `from` that is a
// symbolic link or no folder is not followed.
ProfileMove MoveProfileOnce(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velonix
