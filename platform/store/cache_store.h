// The cache store: one entry per URL on disk (status, headers, body), shared by
// the workers' transfers and the built-in caching proxy that serves the browser.
//
// Entry file names are derived from a hash of the URL, never from its text, so
// no link can steer a path. An entry is written to a temporary file and renamed
// into place on Commit, so a crash never leaves half an entry and a reader that
// opened an entry keeps reading that version even while a newer one replaces
// it. A damaged or truncated entry file reads as absent and is removed. The URL
// is kept inside its entry, so two URLs sharing a hash make a miss, never a
// wrong answer. When the disk is full, the entries used longest ago make room
// for the one being written; a write that still fails (no room, a read-only
// disk, a vanished folder) drops that entry at once, fails the call concerned
// and nothing more, and is logged once for each kind. All methods are thread-safe; a writer or reader is
// used by one thread at a time and must not outlive the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velonix {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct CacheEntryInfo {
  std::string url;                  // absolute http URL, the key
  int status = 0;                   // response status code
  std::string reason;               // response reason phrase
  HeaderList headers;               // response headers as received (hop-by-hop ones dropped)
  HeaderList vary_request;          // the request's values of the headers that Vary names
  std::int64_t request_time = 0;    // unix seconds when the request was sent
  std::int64_t response_time = 0;   // unix seconds when the response arrived
  std::int64_t validated_time = 0;  // unix seconds when last stored or revalidated
  std::uint64_t body_size = 0;      // filled in by the store
};

// The store's size limit until the owner sets another (SetCapacity).
inline constexpr std::uint64_t kDefaultStoreCapacity = std::uint64_t{1} << 30;

// The latest time an entry may carry (9999-12-31 23:59:59 UTC, the last HTTP
// date); times read from an entry file are clamped to [0, this].
inline constexpr std::int64_t kLatestEntryTime = 253402300799;

// The key a response is stored under: the scheme ("http" or "https") and
// "://", the host in lower case (an IPv6 address in brackets), ":port" unless
// it is the scheme's default (80, 443), and the request target exactly as it
// goes on the wire ("/" first, no fragment). The workers and the proxy both
// key by this, so a page a worker stored is found under the URL the browser
// asks for ("http://h//b" stays "//b"), and what came over https is never
// the answer for the http URL of the same path, nor the reverse.
std::string StoreKey(std::string_view scheme, std::string_view host, std::uint16_t port,
                     std::string_view target);
// The http key, or with `secure` the https one.
std::string StoreKey(std::string_view host, std::uint16_t port, std::string_view target, bool secure = false);

// An open entry: its information and a reader over its body.
class CacheEntryReader {
 public:
  virtual ~CacheEntryReader() = default;
  [[nodiscard]] virtual const CacheEntryInfo& info() const = 0;
  // Reads up to n body bytes; 0 at the end.
  virtual std::size_t Read(char* buffer, std::size_t n) = 0;
};

// A new entry being written. Destroying it without Commit discards it.
class CacheEntryWriter {
 public:
  virtual ~CacheEntryWriter() = default;
  // False when the store cannot take the bytes even after making room: the
  // entry is then dropped at once, and every later call fails too.
  virtual bool Append(const char* data, std::size_t n) = 0;
  // Publishes the entry atomically, replacing any earlier one for the URL;
  // false (and nothing published) when that fails.
  virtual bool Commit() = 0;
  // A reader of the body as it is appended, from its start: it stays valid
  // after Commit and after the writer is gone, and its info has body_size 0.
  // Its Read returns bytes already appended; the caller keeps to what it
  // knows has been (reading further is undefined). nullptr on failure. Not
  // to be called while another thread uses the writer.
  virtual std::unique_ptr<CacheEntryReader> ReadBack() = 0;
};

class CacheStore {
 public:
  // Creates the folder if needed (readable by the user only). Entries of
  // earlier runs stay usable.
  explicit CacheStore(std::filesystem::path folder);
  ~CacheStore();
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  [[nodiscard]] const std::filesystem::path& folder() const;

  // Starts a new entry for info.url (body_size is ignored); nullptr when the
  // URL is empty or the folder cannot be written.
  std::unique_ptr<CacheEntryWriter> Begin(CacheEntryInfo info);
  // nullptr when there is no entry (or it is damaged, which also removes it).
  std::unique_ptr<CacheEntryReader> Open(const std::string& url);
  // Whether Open would find an entry; unlike Open, it does not count as a use.
  [[nodiscard]] bool Contains(const std::string& url);
  // Replaces the stored headers after a 304 and sets validated_time; the body stays.
  bool UpdateHeaders(const std::string& url, const HeaderList& headers, std::int64_t validated_time);
  // True when an entry was removed.
  bool Remove(const std::string& url);
  // Removes every entry (File > Empty the store); other files in the folder
  // stay. Readers already open keep reading what they opened, and a writer
  // under way still publishes its entry. Returns how many were removed.
  std::size_t RemoveAll();

  // A worker's fetch of url is under way until the token goes (from its
  // request to its end, stored or not), so that a browser's request for it
  // can wait for that entry instead of asking the origin again. The token
  // may outlive the store.
  [[nodiscard]] std::shared_ptr<void> NoteFetching(const std::string& url);
  // Whether a worker is fetching url now.
  [[nodiscard]] bool Fetching(const std::string& url) const;

  // The most the entries may take on disk together (default
  // kDefaultStoreCapacity; 0: no limit). Past it, a Commit removes the
  // entries used longest ago (written or opened) until they take at most
  // nine tenths of it.
  void SetCapacity(std::uint64_t bytes);
  [[nodiscard]] std::uint64_t Capacity() const;
  // The entries' total size on disk as the store counts it.
  [[nodiscard]] std::uint64_t SizeOnDisk() const;

 private:
  std::unique_ptr<CacheEntryReader> OpenUntouched(const std::string& url);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  struct Fetches;
  std::shared_ptr<Fetches> fetches_;
};

}  // namespace velonix
