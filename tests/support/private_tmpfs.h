// A small tmpfs for tests of a full or read-only disk, mounted in a mount
// namespace of the test's own.
//
// The calling thread leaves the machine's mount namespace for a private one
// (once; "/" is made private so that nothing propagates back) and mounts
// the tmpfs there. Threads it starts afterwards (a proxy's, a client's)
// share that namespace; nobody else on the machine sees the mount. Needs
// CAP_SYS_ADMIN: without it, `problem` says why and the test skips.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velonix::testing {

class PrivateTmpfs {
 public:
  // Mounts a tmpfs of `bytes` at `at` (an existing empty folder).
  PrivateTmpfs(std::filesystem::path at, std::uint64_t bytes);
  ~PrivateTmpfs();  // unmounts it
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  [[nodiscard]] bool ok() const { return problem_.empty(); }
  [[nodiscard]] const std::string& problem() const { return problem_; }
  [[nodiscard]] const std::filesystem::path& path() const { return at_; }

  // Fills the tmpfs with a file `name` that leaves about `room` bytes free
  // (nothing a cache may evict); false when it could not.
  bool FillLeaving(const std::string& name, std::uint64_t room);
  // Bytes free on it now.
  [[nodiscard]] std::uint64_t Free() const;
  // Turns it read-only; false when the kernel refused (a file open for writing).
  bool MakeReadOnly();

 private:
  std::filesystem::path at_;
  std::string problem_;
  bool mounted_ = false;
};

}  // namespace velonix::testing
