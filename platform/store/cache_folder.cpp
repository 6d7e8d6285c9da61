#include "platform/store/cache_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace velonix {

namespace {

CacheFolderCheck Refuse(const std::filesystem::path& folder, const std::string& reason) {
  return {false, "the cache folder " + folder.string() + " " + reason};
}

std::string ErrnoText(int error) { return std::generic_category().message(error); }

}  // namespace

CacheFolderCheck PrepareCacheFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return {false, "the cache folder has no name"};
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // Absent, or under a file (ENOTDIR): made here, or said why not.
    if (errno != ENOENT && errno != ENOTDIR) return Refuse(folder, "cannot be read: " + ErrnoText(errno));
    if (folder.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(folder.parent_path(), ec);
      if (ec) return Refuse(folder, "cannot be created: " + ec.message());
    }
    // Made private from the start, not opened up for a moment.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return Refuse(folder, "cannot be created: " + ErrnoText(errno));
    if (::stat(folder.c_str(), &st) != 0) return Refuse(folder, "cannot be created: " + ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode))
    return Refuse(folder, S_ISREG(st.st_mode) ? "is a file, not a folder" : "is not a folder");
  if (st.st_uid != ::geteuid())
    return Refuse(folder, "belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return Refuse(folder, "cannot be made private (mode 0700): " + ErrnoText(errno));
  // A real write rather than the mode bits: root passes every permission
  // check, and a read-only mount stops the owner too.
  std::string probe = (folder / ".velonix-write-check-XXXXXX").string();
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOSPC || error == EDQUOT) return {true, ""};
    return Refuse(folder, "cannot be written: " + ErrnoText(error));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {true, ""};
}

}  // namespace velonix
