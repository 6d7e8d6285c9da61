// Entry file layout (all integers little-endian):
//
//   "VLXENT01"                      magic
//   u32 header length, u64 FNV-1a of the header block
//   header block: url, status, reason, headers, vary values, times
//   u64 body length
//   body
//   "VLXEND01"                      trailer
//
// A file whose sizes, checksum or trailer do not agree is damaged: it reads as
// absent and is removed. Each entry is written to a temporary file in the
// folder and renamed over the old one; an open reader holds its own file
// descriptor, so it keeps reading the version it opened.
#include "platform/store/cache_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>

#include "platform/mutex.h"

namespace velonix {

namespace {

constexpr char kMagic[8] = {'V', 'L', 'X', 'E', 'N', 'T', '0', '1'};
constexpr char kTrailer[8] = {'V', 'L', 'X', 'E', 'N', 'D', '0', '1'};
constexpr std::size_t kPreambleSize = 8 + 4 + 8;
constexpr std::uint32_t kMaxHeaderBlock = 4u << 20;
constexpr const char* kTempPrefix = ".tmp-";
constexpr const char* kEntrySuffix = ".entry";

std::uint64_t Fnv1a(const char* data, std::size_t n, std::uint64_t hash = 14695981039346656037ull) {
  for (std::size_t i = 0; i < n; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string Hex(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[v & 0xf];
    v >>= 4;
  }
  return out;
}

void Put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutString(std::string& out, const std::string& s) {
  Put32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}
void PutList(std::string& out, const HeaderList& list) {
  Put32(out, static_cast<std::uint32_t>(list.size()));
  for (const auto& [name, value] : list) {
    PutString(out, name);
    PutString(out, value);
  }
}

std::uint64_t Get(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Reads the header block's fields; false when it runs short.
class Decoder {
 public:
  explicit Decoder(const std::string& data) : data_(data) {}
  bool U32(std::uint32_t& v) {
    if (data_.size() - at_ < 4) return false;
    v = static_cast<std::uint32_t>(Get(data_.data() + at_, 4));
    at_ += 4;
    return true;
  }
  bool I64(std::int64_t& v) {
    if (data_.size() - at_ < 8) return false;
    v = static_cast<std::int64_t>(Get(data_.data() + at_, 8));
    at_ += 8;
    return true;
  }
  bool String(std::string& s) {
    std::uint32_t n = 0;
    if (!U32(n) || data_.size() - at_ < n) return false;
    s.assign(data_, at_, n);
    at_ += n;
    return true;
  }
  bool List(HeaderList& list) {
    std::uint32_t n = 0;
    if (!U32(n) || n > data_.size()) return false;
    list.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string name;
      std::string value;
      if (!String(name) || !String(value)) return false;
      list.emplace_back(std::move(name), std::move(value));
    }
    return true;
  }
  [[nodiscard]] bool AtEnd() const { return at_ == data_.size(); }

 private:
  const std::string& data_;
  std::size_t at_ = 0;
};

std::string EncodeHeader(const CacheEntryInfo& info) {
  std::string block;
  PutString(block, info.url);
  Put32(block, static_cast<std::uint32_t>(info.status));
  PutString(block, info.reason);
  PutList(block, info.headers);
  PutList(block, info.vary_request);
  Put64(block, static_cast<std::uint64_t>(info.request_time));
  Put64(block, static_cast<std::uint64_t>(info.response_time));
  Put64(block, static_cast<std::uint64_t>(info.validated_time));
  return block;
}

bool DecodeHeader(const std::string& block, CacheEntryInfo& info) {
  Decoder d(block);
  std::uint32_t status = 0;
  if (!d.String(info.url) || !d.U32(status) || !d.String(info.reason) || !d.List(info.headers) ||
      !d.List(info.vary_request) || !d.I64(info.request_time) || !d.I64(info.response_time) ||
      !d.I64(info.validated_time) || !d.AtEnd()) {
    return false;
  }
  info.status = static_cast<int>(status);
  // A damaged or foreign file may hold any times; the age arithmetic expects
  // sane ones.
  for (std::int64_t* t : {&info.request_time, &info.response_time, &info.validated_time})
    *t = std::clamp<std::int64_t>(*t, 0, kLatestEntryTime);
  return status <= 999;
}

// Writes what it can of data; false with errno set when it could not write it all.
bool WriteAdvancing(int fd, const char*& data, std::size_t& n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = ENOSPC;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool WriteAll(int fd, const char* data, std::size_t n) { return WriteAdvancing(fd, data, n); }

bool NoSpace(int err) { return err == ENOSPC || err == EDQUOT; }

// What went wrong with a write, for the one line each kind gets.
enum class WriteFailure : unsigned { kNoSpace = 1, kReadOnly = 2, kFolderGone = 4, kOther = 8 };

WriteFailure KindOf(int err) {
  if (NoSpace(err)) return WriteFailure::kNoSpace;
  if (err == EROFS) return WriteFailure::kReadOnly;
  if (err == ENOENT || err == ENOTDIR) return WriteFailure::kFolderGone;
  return WriteFailure::kOther;
}

// How much one round of making room frees at least: fewer scans of the
// folder for a large body.
constexpr std::uint64_t kRoomStep = 256 * 1024;

bool PreadAll(int fd, char* data, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t r = ::pread(fd, data, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
    at += r;
  }
  return true;
}

class FileReader final : public CacheEntryReader {
 public:
  FileReader(int fd, CacheEntryInfo info, off_t body_at) : fd_(fd), info_(std::move(info)), at_(body_at) {
    left_ = info_.body_size;
  }
  // A reader of a body still growing: bounded by its caller, not its length.
  FileReader(int fd, CacheEntryInfo info, off_t body_at, std::uint64_t left)
      : fd_(fd), info_(std::move(info)), at_(body_at), left_(left) {}
  ~FileReader() override { ::close(fd_); }
  [[nodiscard]] int fd() const { return fd_; }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  [[nodiscard]] const CacheEntryInfo& info() const override { return info_; }

  std::size_t Read(char* buffer, std::size_t n) override {
    if (n > left_) n = static_cast<std::size_t>(left_);
    if (n == 0) return 0;
    ssize_t r;
    do {
      r = ::pread(fd_, buffer, n, at_);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      left_ = 0;  // the file changed under us; end rather than loop
      return 0;
    }
    at_ += r;
    left_ -= static_cast<std::uint64_t>(r);
    return static_cast<std::size_t>(r);
  }

 private:
  int fd_;
  CacheEntryInfo info_;
  off_t at_;
  std::uint64_t left_ = 0;
};

// The store's state; CacheStore::Impl is this, named so that the writer can
// reach it.
struct StoreState {
  std::filesystem::path folder;
  std::atomic<std::uint64_t> temp_counter{0};
  std::atomic<std::uint64_t> total{0};  // bytes of the entry files, as counted
  std::atomic<std::uint64_t> capacity{kDefaultStoreCapacity};
  std::atomic<unsigned> said{0};  // the WriteFailure kinds already logged
  Mutex trim_mutex;               // one trimming or room-making pass at a time
  // Striped by URL hash: serialises publishing, rewriting and removing one
  // entry, so an UpdateHeaders never resurrects an entry replaced meanwhile.
  std::array<Mutex, 64> locks;

  [[nodiscard]] std::filesystem::path EntryPath(std::uint64_t hash) const {
    return folder / (Hex(hash) + kEntrySuffix);
  }
  Mutex& LockFor(std::uint64_t hash) { return locks[hash % locks.size()]; }

  // A new temporary file in the folder; -1 on failure, with errno set.
  // `may_evict`: out of space (or of inodes), older entries make room.
  int CreateTemp(std::filesystem::path& path, bool may_evict = false) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      path = folder / (std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
                       std::to_string(temp_counter.fetch_add(1)));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return fd;
      if (may_evict && NoSpace(errno) && MakeRoom(kRoomStep)) continue;
      if (errno != EEXIST) return -1;
    }
    return -1;
  }

  // Writes all of data; out of space, the entries used longest ago make room
  // first. `may_evict` is false while an entry's lock is held (evicting takes
  // other entries' locks). False with errno set when it could not.
  bool WriteWithRoom(int fd, const char* data, std::size_t n, bool may_evict = true) {
    while (!WriteAdvancing(fd, data, n)) {
      const int err = errno;
      if (!may_evict || !NoSpace(err) || !MakeRoom(std::max<std::uint64_t>(n, kRoomStep))) {
        errno = err;
        return false;
      }
    }
    return true;
  }

  // Logs a failed write once for each kind: a full disk must not fill the log too.
  void SayWriteFailed(int err) {
    const WriteFailure kind = KindOf(err);
    const auto bit = static_cast<unsigned>(kind);
    if ((said.fetch_or(bit) & bit) != 0) return;
    const std::string reason = std::generic_category().message(err);
    const std::string where = folder.string();
    switch (kind) {
      case WriteFailure::kNoSpace:
        std::fprintf(stderr,
                     "velonix: cache store: no room in %s even after removing older entries (%s); "
                     "answers that do not fit are passed on without being kept\n",
                     where.c_str(), reason.c_str());
        break;
      case WriteFailure::kFolderGone:
        std::fprintf(stderr,
                     "velonix: cache store: the folder %s went away while an entry was written (%s); "
                     "that entry is dropped and the folder is made again for the next one\n",
                     where.c_str(), reason.c_str());
        break;
      case WriteFailure::kReadOnly:
      case WriteFailure::kOther:
        std::fprintf(stderr,
                     "velonix: cache store: cannot write in %s (%s); answers are passed on without "
                     "being kept\n",
                     where.c_str(), reason.c_str());
        break;
    }
  }

  // Opens and checks the entry file at path. Sets damaged when the file exists
  // but cannot be an entry.
  std::unique_ptr<FileReader> OpenFile(const std::filesystem::path& path, bool& damaged, struct stat& st) {
    damaged = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto fail = [&](bool is_damaged) -> std::unique_ptr<FileReader> {
      damaged = is_damaged;
      ::close(fd);
      return nullptr;
    };
    if (::fstat(fd, &st) != 0) return fail(false);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    char preamble[kPreambleSize];
    if (size < kPreambleSize + 8 + 8 || !PreadAll(fd, preamble, kPreambleSize, 0)) return fail(true);
    if (std::memcmp(preamble, kMagic, 8) != 0) return fail(true);
    const auto header_size = static_cast<std::uint32_t>(Get(preamble + 8, 4));
    const std::uint64_t checksum = Get(preamble + 12, 8);
    if (header_size > kMaxHeaderBlock || kPreambleSize + header_size + 8 + 8 > size) return fail(true);
    std::string block(header_size, '\0');
    char length[8];
    if (!PreadAll(fd, block.data(), header_size, kPreambleSize) ||
        !PreadAll(fd, length, 8, static_cast<off_t>(kPreambleSize + header_size))) {
      return fail(true);
    }
    const std::uint64_t body_size = Get(length, 8);
    const std::uint64_t body_at = kPreambleSize + header_size + 8;
    char trailer[8];
    if (Fnv1a(block.data(), block.size()) != checksum || body_size != size - body_at - 8 ||
        !PreadAll(fd, trailer, 8, static_cast<off_t>(size - 8)) || std::memcmp(trailer, kTrailer, 8) != 0) {
      return fail(true);
    }
    CacheEntryInfo info;
    if (!DecodeHeader(block, info)) return fail(true);
    info.body_size = body_size;
    return std::make_unique<FileReader>(fd, std::move(info), static_cast<off_t>(body_at));
  }

  // Removes the entry file of hash only if it is still the file described by st.
  void RemoveIfSame(std::uint64_t hash, const struct stat& st) {
    MutexLock lock(LockFor(hash));
    RemoveIfSameLocked(hash, st);
  }

  bool RemoveIfSameLocked(std::uint64_t hash, const struct stat& st) REQUIRES(LockFor(hash)) {
    const std::filesystem::path path = EntryPath(hash);
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
        ::unlink(path.c_str()) == 0) {
      Uncount(static_cast<std::uint64_t>(now.st_size));
      return true;
    }
    return false;
  }

  void Uncount(std::uint64_t bytes) {
    std::uint64_t now = total.load();
    while (!total.compare_exchange_weak(now, now > bytes ? now - bytes : 0)) {
    }
  }

  static std::uint64_t FileSize(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  // Renames temp over the entry of hash, keeping the count.
  bool PublishLocked(const std::filesystem::path& temp, std::uint64_t hash, std::uint64_t size)
      REQUIRES(LockFor(hash)) {
    const std::filesystem::path path = EntryPath(hash);
    const std::uint64_t old_size = FileSize(path);
    if (::rename(temp.c_str(), path.c_str()) != 0) return false;
    total += size;
    Uncount(old_size);
    return true;
  }

  struct Found {
    std::int64_t used_ns;
    std::uint64_t size;
    std::uint64_t hash;
    struct stat st;
  };

  // The entry files of the folder, with their hashes.
  std::vector<Found> Scan() {
    std::vector<Found> found;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = item.path().filename().string();
      if (name.size() != 16 + std::strlen(kEntrySuffix) ||
          name.compare(16, std::string::npos, kEntrySuffix) != 0) {
        continue;
      }
      std::uint64_t hash = 0;
      bool hex = true;
      for (std::size_t i = 0; i < 16 && hex; ++i) {
        char c = name[i];
        hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        hash = hash * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      }
      struct stat st {};
      if (!hex || ::stat(item.path().c_str(), &st) != 0) continue;
      found.push_back({static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                       static_cast<std::uint64_t>(st.st_size), hash, st});
    }
    return found;
  }

  void Recount() {
    std::uint64_t sum = 0;
    for (const Found& f : Scan()) sum += f.size;
    total = sum;
  }

  // Past the capacity: removes the entries used longest ago, never the one
  // just published (keep).
  void MaybeTrim(std::optional<std::uint64_t> keep = std::nullopt) {
    const std::uint64_t limit = capacity.load();
    if (limit == 0 || total.load() <= limit) return;
    if (!trim_mutex.try_lock()) return;  // another thread is at it
    MutexLock trimming(trim_mutex, std::adopt_lock);
    std::vector<Found> found = Scan();
    std::uint64_t sum = 0;
    for (const Found& f : found) sum += f.size;
    total = sum;
    if (sum <= limit) return;
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.used_ns < b.used_ns; });
    const std::uint64_t goal = limit / 10 * 9;
    for (const Found& f : found) {
      if (total.load() <= goal) break;
      if (keep && f.hash == *keep) continue;
      MutexLock lock(LockFor(f.hash));
      RemoveIfSameLocked(f.hash, f.st);
    }
  }

  // Out of space: removes the entries used longest ago until `bytes` are
  // freed. False when there was nothing left to remove. The entry being
  // written is a temporary file, never among them.
  bool MakeRoom(std::uint64_t bytes) {
    MutexLock making(trim_mutex);
    std::vector<Found> found = Scan();
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.used_ns < b.used_ns; });
    std::uint64_t freed = 0;
    bool removed = false;
    for (const Found& f : found) {
      if (freed >= bytes) break;
      MutexLock lock(LockFor(f.hash));
      if (RemoveIfSameLocked(f.hash, f.st)) {
        freed += f.size;
        removed = true;
      }
    }
    return removed;
  }
};

class FileWriter final : public CacheEntryWriter {
 public:
  FileWriter(StoreState* store, int fd, std::filesystem::path temp, std::uint64_t hash, std::size_t length_at,
             CacheEntryInfo info)
      : store_(store),
        fd_(fd),
        temp_(std::move(temp)),
        hash_(hash),
        length_at_(length_at),
        info_(std::move(info)) {}
  ~FileWriter() override { Drop(); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  bool Append(const char* data, std::size_t n) override {
    if (failed_ || committed_) return false;
    if (!store_->WriteWithRoom(fd_, data, n)) {
      Fail(errno);
      return false;
    }
    body_size_ += n;
    return true;
  }

  std::unique_ptr<CacheEntryReader> ReadBack() override {
    if (failed_ || fd_ < 0) return nullptr;
    // A descriptor of its own keeps the body readable after rename or unlink.
    const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    CacheEntryInfo info = info_;
    info.body_size = 0;
    return std::make_unique<FileReader>(fd, std::move(info), static_cast<off_t>(length_at_ + 8),
                                        std::numeric_limits<std::uint64_t>::max());
  }

  bool Commit() override {
    if (failed_ || committed_) return false;
    char length[8];
    std::string encoded;
    Put64(encoded, body_size_);
    std::memcpy(length, encoded.data(), 8);
    bool ok = store_->WriteWithRoom(fd_, kTrailer, 8);
    ok = ok && ::pwrite(fd_, length, 8, static_cast<off_t>(length_at_)) == 8;
    int err = errno;
    if (::close(fd_) != 0 && ok) {
      ok = false;
      err = errno;
    }
    fd_ = -1;
    if (!ok) {
      Fail(err);
      return false;
    }
    {
      MutexLock lock(store_->LockFor(hash_));
      ok = store_->PublishLocked(temp_, hash_, length_at_ + 8 + body_size_ + 8);
      err = errno;
    }
    if (!ok) {
      Fail(err);
      return false;
    }
    committed_ = true;
    store_->MaybeTrim(hash_);
    return true;
  }

 private:
  // A failed write drops the entry at once: nothing half-written stays, and
  // its space is free again (readers of the body keep their descriptors).
  void Fail(int err) {
    failed_ = true;
    Drop();
    store_->SayWriteFailed(err);
  }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!committed_ && !dropped_) ::unlink(temp_.c_str());
    dropped_ = true;
  }

  StoreState* store_;
  int fd_;
  std::filesystem::path temp_;
  std::uint64_t hash_;
  std::size_t length_at_;
  CacheEntryInfo info_;
  std::uint64_t body_size_ = 0;
  bool failed_ = false;
  bool committed_ = false;
  bool dropped_ = false;
};

// Writes the preamble and header block; returns where the body length goes.
// False with errno set (EFBIG for a header block too large).
bool WriteHead(StoreState& store, int fd, const CacheEntryInfo& info, std::size_t& length_at,
               bool may_evict) {
  const std::string block = EncodeHeader(info);
  if (block.size() > kMaxHeaderBlock) {
    errno = EFBIG;
    return false;
  }
  std::string head(kMagic, 8);
  Put32(head, static_cast<std::uint32_t>(block.size()));
  Put64(head, Fnv1a(block.data(), block.size()));
  head += block;
  length_at = head.size();
  Put64(head, 0);  // body length, filled in on Commit
  return store.WriteWithRoom(fd, head.data(), head.size(), may_evict);
}

std::uint64_t UrlHash(const std::string& url) { return Fnv1a(url.data(), url.size()); }

}  // namespace

struct CacheStore::Impl : StoreState {};

std::string StoreKey(std::string_view host, std::uint16_t port, std::string_view target, bool secure) {
  return StoreKey(secure ? "https" : "http", host, port, target);
}

std::string StoreKey(std::string_view scheme, std::string_view host, std::uint16_t port,
                     std::string_view target) {
  std::string key;
  for (char c : scheme) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::uint16_t default_port = key == "https" ? 443 : 80;
  key += "://";
  const bool bracket = host.find(':') != std::string_view::npos && host.front() != '[';
  if (bracket) key += '[';
  for (char c : host) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (bracket) key += ']';
  if (port != default_port) key += ":" + std::to_string(port);
  target = target.substr(0, target.find('#'));
  if (target.empty() || target.front() != '/') key += '/';
  key += target;
  return key;
}

CacheStore::CacheStore(std::filesystem::path folder)
    : impl_(std::make_unique<Impl>()), fetches_(std::make_shared<Fetches>()) {
  impl_->folder = std::move(folder);
  std::error_code ec;
  // What the user browsed is private: a folder made here is the user's only.
  if (std::filesystem::create_directories(impl_->folder, ec)) {
    std::filesystem::permissions(impl_->folder, std::filesystem::perms::owner_all, ec);
  }
  // Temporary files left by a crashed run. Recent ones may belong to another
  // store on the same folder that is writing right now.
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& item : std::filesystem::directory_iterator(impl_->folder, ec)) {
    const std::string name = item.path().filename().string();
    if (name.rfind(kTempPrefix, 0) != 0) continue;
    std::error_code time_ec;
    auto written = item.last_write_time(time_ec);
    if (!time_ec && now - written > std::chrono::hours(1)) std::filesystem::remove(item.path(), time_ec);
  }
  impl_->Recount();
}

struct CacheStore::Fetches {
  mutable Mutex mutex;
  std::map<std::string, int> urls GUARDED_BY(mutex);  // how many fetches of each
};

std::shared_ptr<void> CacheStore::NoteFetching(const std::string& url) {
  if (!fetches_ || url.empty()) return nullptr;
  {
    MutexLock lock(fetches_->mutex);
    ++fetches_->urls[url];
  }
  return std::shared_ptr<void>(nullptr, [fetches = fetches_, url](void*) {
    MutexLock lock(fetches->mutex);
    const auto found = fetches->urls.find(url);
    if (found != fetches->urls.end() && --found->second <= 0) fetches->urls.erase(found);
  });
}

bool CacheStore::Fetching(const std::string& url) const {
  if (!fetches_) return false;
  MutexLock lock(fetches_->mutex);
  return fetches_->urls.contains(url);
}

CacheStore::~CacheStore() = default;

const std::filesystem::path& CacheStore::folder() const { return impl_->folder; }

std::unique_ptr<CacheEntryWriter> CacheStore::Begin(CacheEntryInfo info) {
  if (info.url.empty()) return nullptr;
  std::filesystem::path temp;
  int fd = impl_->CreateTemp(temp, true);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    // The folder was removed under us: made again, the user's only.
    std::error_code ec;
    if (std::filesystem::create_directories(impl_->folder, ec))
      std::filesystem::permissions(impl_->folder, std::filesystem::perms::owner_all, ec);
    fd = impl_->CreateTemp(temp, true);
  }
  if (fd < 0) {
    impl_->SayWriteFailed(errno);
    return nullptr;
  }
  std::size_t length_at = 0;
  if (!WriteHead(*impl_, fd, info, length_at, true)) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    if (err != EFBIG) impl_->SayWriteFailed(err);
    return nullptr;
  }
  const std::uint64_t hash = UrlHash(info.url);
  return std::make_unique<FileWriter>(impl_.get(), fd, std::move(temp), hash, length_at, std::move(info));
}

std::unique_ptr<CacheEntryReader> CacheStore::Open(const std::string& url) {
  auto reader = OpenUntouched(url);
  // Marks the entry as used, for trimming.
  if (reader) ::futimens(static_cast<FileReader&>(*reader).fd(), nullptr);
  return reader;
}

std::unique_ptr<CacheEntryReader> CacheStore::OpenUntouched(const std::string& url) {
  const std::uint64_t hash = UrlHash(url);
  const std::filesystem::path path = impl_->EntryPath(hash);
  bool damaged = false;
  struct stat st {};
  auto reader = impl_->OpenFile(path, damaged, st);
  if (damaged) {
    impl_->RemoveIfSame(hash, st);
    return nullptr;
  }
  // Another URL with the same hash: a miss, not a wrong answer.
  if (reader && reader->info().url != url) return nullptr;
  return reader;
}

bool CacheStore::Contains(const std::string& url) { return OpenUntouched(url) != nullptr; }

bool CacheStore::UpdateHeaders(const std::string& url, const HeaderList& headers,
                               std::int64_t validated_time) {
  const std::uint64_t hash = UrlHash(url);
  const std::filesystem::path path = impl_->EntryPath(hash);
  MutexLock lock(impl_->LockFor(hash));
  bool damaged = false;
  struct stat st {};
  auto reader = impl_->OpenFile(path, damaged, st);
  if (damaged) impl_->RemoveIfSameLocked(hash, st);
  if (!reader || reader->info().url != url) return false;

  CacheEntryInfo info = reader->info();
  info.headers = headers;
  info.validated_time = validated_time;
  std::filesystem::path temp;
  int fd = impl_->CreateTemp(temp);
  if (fd < 0) return false;
  std::size_t length_at = 0;
  // Under this entry's lock, which evicting would take again: no room made here.
  bool ok = WriteHead(*impl_, fd, info, length_at, false);
  std::uint64_t copied = 0;
  char buffer[65536];
  while (ok) {
    std::size_t n = reader->Read(buffer, sizeof buffer);
    if (n == 0) break;
    ok = WriteAll(fd, buffer, n);
    copied += n;
  }
  ok = ok && copied == info.body_size && WriteAll(fd, kTrailer, 8);
  if (ok) {
    std::string encoded;
    Put64(encoded, copied);
    ok = ::pwrite(fd, encoded.data(), 8, static_cast<off_t>(length_at)) == 8;
  }
  ok = ::close(fd) == 0 && ok;
  ok = ok && impl_->PublishLocked(temp, hash, length_at + 8 + copied + 8);
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool CacheStore::Remove(const std::string& url) {
  const std::uint64_t hash = UrlHash(url);
  const std::filesystem::path path = impl_->EntryPath(hash);
  MutexLock lock(impl_->LockFor(hash));
  bool damaged = false;
  struct stat st {};
  auto reader = impl_->OpenFile(path, damaged, st);
  // Leave another URL's entry that shares the hash alone.
  if (reader && reader->info().url != url) return false;
  if (!reader && !damaged) return false;
  return impl_->RemoveIfSameLocked(hash, st);
}

std::size_t CacheStore::RemoveAll() {
  std::size_t removed = 0;
  for (const StoreState::Found& f : impl_->Scan()) {
    MutexLock lock(impl_->LockFor(f.hash));
    if (impl_->RemoveIfSameLocked(f.hash, f.st)) ++removed;
  }
  return removed;
}

std::uint64_t CacheStore::Capacity() const { return impl_->capacity; }

void CacheStore::SetCapacity(std::uint64_t bytes) {
  impl_->capacity = bytes;
  impl_->MaybeTrim();
}

std::uint64_t CacheStore::SizeOnDisk() const { return impl_->total.load(); }

}  // namespace velonix
