/*
 * Mounts a size-limited tmpfs in a mount namespace private to the calling thread, then fills it or
 * turns it read-only on request. A failed step in the constructor stores its reason and leaves
 * mounted_ false, so the destructor unmounts only what was really mounted. Filling is steered by
 * the free space the kernel reports, not by a count of bytes written.
 */
#include "support/private_tmpfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace velonix::testing {

namespace {

std::string Reason(const std::string& what) { return what + ": " + std::generic_category().message(errno); }

}  // namespace

PrivateTmpfs::PrivateTmpfs(std::filesystem::path at, std::uint64_t bytes) : at_(std::move(at)) {
  // Once per thread: a second unshare would only copy the private namespace.
  static thread_local bool unshared = false;
  if (!unshared) {
    if (::unshare(CLONE_NEWNS) != 0) {
      problem_ = Reason("unshare(CLONE_NEWNS)");
      return;
    }
    unshared = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      problem_ = Reason("making / private");
      return;
    }
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    problem_ = Reason("mounting a tmpfs");
    return;
  }
  mounted_ = true;
}

PrivateTmpfs::~PrivateTmpfs() {
  // MNT_DETACH takes the mount out of the tree at once, even if files on it are still open.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

bool PrivateTmpfs::FillLeaving(const std::string& name, std::uint64_t room) {
  const std::filesystem::path path = at_ / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(64 * 1024, 'h');
  // With room 100000, whole blocks are written until at most 165536 bytes are free, then pages
  // until at most 104096 are.
  while (Free() > room + block.size()) {
    if (::write(fd, block.data(), block.size()) <= 0) break;
  }
  // The last bit page by page, to come close to the room asked for.
  while (Free() > room + 4096) {
    if (::write(fd, block.data(), 4096) <= 0) break;
  }
  ::close(fd);
  return Free() <= room + 4096;
}

std::uint64_t PrivateTmpfs::Free() const {
  struct statvfs st {};
  // A failed query reads as 0, the same as a full disk.
  if (::statvfs(at_.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool PrivateTmpfs::MakeReadOnly() {
  // A remount replaces the mount's flags, so nosuid and nodev are given again.
  return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

}  // namespace velonix::testing
