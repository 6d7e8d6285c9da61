/*
 * Chooses the folder for browser profiles and carries an old profile over to it. MoveProfileOnce
 * first tries a plain rename; across file systems it has CopyTree build a full copy beside the
 * target, renames that into place and only then deletes the source. The copy helpers report
 * through a bool and a problem text, and stop at the first error without tidying up:
 * MoveProfileOnce removes the partial copy and returns the old folder as the one to use.
 */
#include "platform/launch/profile_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace velonix {

namespace {

std::string ErrnoText(int error) { return std::generic_category().message(error); }

bool CopyFileContents(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode,
                      std::string& problem) {
  // O_NOFOLLOW refuses a symbolic link put in place of the file since the caller's lstat.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    problem = "cannot read " + from.string() + ": " + ErrnoText(errno);
    return false;
  }
  // O_EXCL makes an existing target an error instead of overwriting it. The mask strips the file
  // type from st_mode: 0100600 becomes 0600.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    problem = "cannot write " + to.string() + ": " + ErrnoText(errno);
    ::close(in);
    return false;
  }
  std::array<char, 65536> buffer{};
  bool ok = true;
  while (ok) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = "cannot read " + from.string() + ": " + ErrnoText(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    // write may take less than asked: of 65536 bytes it may accept 40000, and the next turn sends
    // the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write of 0 bytes sets no errno, so it is reported as a full disk; trying again could
        // loop forever.
        problem = "cannot write " + to.string() + ": " + ErrnoText(w < 0 ? errno : ENOSPC);
        ok = false;
        break;
      }
      done += w;
    }
  }
  // A full disk may show only at close.
  if (::fsync(out) != 0 && ok) {
    problem = "cannot write " + to.string() + ": " + ErrnoText(errno);
    ok = false;
  }
  // Runs even after a failure, so the descriptor is released; the ok test keeps the first problem
  // from being replaced by a later one.
  if (::close(out) != 0 && ok) {
    problem = "cannot write " + to.string() + ": " + ErrnoText(errno);
    ok = false;
  }
  ::close(in);
  return ok;
}

// Sets the link's own times, not its target's, should path be a link. The result is ignored: wrong
// times do not make a copy unusable.
void KeepTimes(const std::filesystem::path& path, const struct stat& st) {
  const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
}

// Copies the tree under `from` into the new folder `to`. Sockets and pipes
// (a running browser's) are passed over: they mean nothing once it has ended.
bool CopyTree(const std::filesystem::path& from, const std::filesystem::path& to, std::string& problem) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    problem = "cannot read " + from.string() + ": " + ErrnoText(errno);
    return false;
  }
  // An existing target fails here, so two trees are not mixed. The folder starts as 0700 and gets
  // its real mode after the loop; a read-only source folder, say 0500, could otherwise not be
  // filled.
  if (::mkdir(to.c_str(), 0700) != 0) {
    problem = "cannot create " + to.string() + ": " + ErrnoText(errno);
    return false;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(from, ec);
  if (ec) {
    problem = "cannot read " + from.string() + ": " + ec.message();
    return false;
  }
  // A failed increment sets ec and ends the loop, so the error shows only in the test after it.
  // The link branch has its own link_ec to leave ec alone.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path source = it->path();
    const std::filesystem::path target = to / source.filename();
    struct stat item {};
    if (::lstat(source.c_str(), &item) != 0) {
      problem = "cannot read " + source.string() + ": " + ErrnoText(errno);
      return false;
    }
    if (S_ISDIR(item.st_mode)) {
      if (!CopyTree(source, target, problem)) return false;
    } else if (S_ISREG(item.st_mode)) {
      if (!CopyFileContents(source, target, item.st_mode, problem)) return false;
      // Must follow the copy, as writing sets a new modification time.
      KeepTimes(target, item);
    } else if (S_ISLNK(item.st_mode)) {
      std::error_code link_ec;
      // The link's text is copied as it stands and its target is not looked at, so a dangling link
      // is carried over too.
      const std::filesystem::path points_to = std::filesystem::read_symlink(source, link_ec);
      if (!link_ec) std::filesystem::create_symlink(points_to, target, link_ec);
      if (link_ec) {
        problem = "cannot copy the link " + source.string() + ": " + link_ec.message();
        return false;
      }
    }
  }
  if (ec) {
    problem = "cannot read " + from.string() + ": " + ec.message();
    return false;
  }
  ::chmod(to.c_str(), st.st_mode & 07777);
  // Comes last because each entry created inside changes the folder's modification time.
  KeepTimes(to, st);
  return true;
}

}  // namespace

// A variable that is set but empty counts as unset. XDG_DATA_HOME=/data gives /data/velonix; with
// only HOME=/home/u it is /home/u/.local/share/velonix.
std::filesystem::path DefaultProfileHome() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "velonix";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / "velonix";
  return std::filesystem::temp_directory_path() / "velonix-data";
}

ProfileMove MoveProfileOnce(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Starts out as "use the new place, nothing moved", which is already the right answer for a
  // first run without an old profile.
  ProfileMove result{to, false, ""};
  struct stat old_st {};
  if (::lstat(from.c_str(), &old_st) != 0) return result;  // nothing to carry over
  // Common exit for a failed move: turns the result back to the old folder, so the caller still
  // gets a usable profile along with the reason.
  const auto keep_old = [&](std::string why) {
    result.use = from;
    result.problem = "the browser profile " + from.string() + " could not be moved to " + to.string() + ": " +
                     why + "; it is used where it is";
    return result;
  };
  struct stat new_st {};
  // lstat also sees a dangling link at the new place, which therefore counts as taken.
  if (::lstat(to.c_str(), &new_st) == 0) {
    // Both there: the new one is in use; the old one is the user's to look at.
    result.problem = "an older browser profile is still at " + from.string() + "; " + to.string() +
                     " is used, and the old one can be removed once nothing in it is wanted";
    return result;
  }
  if (!S_ISDIR(old_st.st_mode)) {
    result.problem = "the old browser profile " + from.string() + " is no folder and is left as it is";
    return result;
  }
  std::error_code ec;
  if (to.has_parent_path()) {
    std::filesystem::create_directories(to.parent_path(), ec);
    if (ec) return keep_old("its folder cannot be made (" + ec.message() + ")");
    // The profiles' home holds cookies too.
    ::chmod(to.parent_path().c_str(), 0700);
  }
  if (::rename(from.c_str(), to.c_str()) == 0) {
    result.moved = true;
    return result;
  }
  // Only EXDEV, two different file systems, is worth a copy; after any other error the old folder
  // stays in use.
  if (errno != EXDEV) return keep_old(ErrnoText(errno));
  // Another file system: a whole copy first, under a name no browser uses.
  const std::filesystem::path partial =
      to.parent_path() / ("." + to.filename().string() + ".moving-" + std::to_string(::getpid()));
  // Clears a leftover of the same name, on which CopyTree's mkdir would fail. For a target
  // /data/velonix/firefox and process 4242 the name is /data/velonix/.firefox.moving-4242.
  std::filesystem::remove_all(partial, ec);
  std::string problem;
  if (!CopyTree(from, partial, problem)) {
    std::filesystem::remove_all(partial, ec);
    return keep_old(problem);
  }
  if (::rename(partial.c_str(), to.c_str()) != 0) {
    // Saved first, because the clean-up may change errno.
    const int error = errno;
    std::filesystem::remove_all(partial, ec);
    return keep_old(ErrnoText(error));
  }
  // By now the new profile is complete, so a failed removal is only reported: moved still becomes
  // true and use stays on the new folder.
  std::filesystem::remove_all(from, ec);
  if (ec)
    result.problem = "the browser profile was copied to " + to.string() + ", but the old one at " +
                     from.string() + " could not be removed (" + ec.message() + ")";
  result.moved = true;
  return result;
}

}  // namespace velonix
