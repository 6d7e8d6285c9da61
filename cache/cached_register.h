// CachedRegister: the URLs stored in the cache during this session, so that
// nothing is loaded twice, and the cleaning that empties it.
//
// Threads: the main thread and the workers' wrappers both use it; every table
// is GUARDED_BY the engine lock. The public procedures take the lock; their
// "...Locked" twins run under a lock their caller already holds (a wrapper, or
// a pass of the engine that spans several parts).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/critical_section.h"
#include "platform/error_sink.h"
#include "platform/internet.h"
#include "platform/thread_annotations.h"
#include "platform/views.h"
#include "settings/live_settings.h"

namespace velonix {

class CachedRegister {
 public:
  // The wiring is the owner's: each pointer is read when it is used.
  CachedRegister(CriticalSection& critical, const LiveSettings& settings, InternetApi* const& internet,
                 MonitorView* const& monitor, ErrorSink* const& errors)
      : critical_(critical), settings_(settings), internet_(internet), monitor_(monitor), errors_(errors) {}

  long InsertCache(const std::string& url, bool not_own_page) EXCLUDES(critical_);
  bool IsCached(const std::string& url) EXCLUDES(critical_);
  void DeleteCacheFiles() EXCLUDES(critical_);

  long InsertCacheLocked(const std::string& url, bool not_own_page) REQUIRES(critical_);
  bool IsCachedLocked(const std::string& url) REQUIRES(critical_);
  void DeleteCacheFilesLocked() REQUIRES(critical_);
  // Back to one free entry and no count, as at start-up; the total stays.
  void Reset() EXCLUDES(critical_);

  // Copies taken under the lock: the whole table CachedUrls, its first
  // CachedCount entries (the URLs registered), CachedCount and CachedTotal.
  [[nodiscard]] std::vector<std::string> Urls() EXCLUDES(critical_);
  [[nodiscard]] std::vector<std::string> Registered() EXCLUDES(critical_);
  [[nodiscard]] long Count() EXCLUDES(critical_);
  [[nodiscard]] std::int64_t Total() EXCLUDES(critical_);

  // For a pass that took the engine lock itself: tells the analysis (and
  // checks) that it is this part's lock.
  void AssertLockHeld() const ASSERT_CAPABILITY(critical_) { critical_.AssertHeld(); }

 private:
  // Runs body; a fault shows the box "Error '...' in <label> function", and
  // the caller returns what its result held then.
  template <typename Body>
  void Reported(std::string_view label, Body&& body) REQUIRES(critical_);
  void ReportError(std::string_view label) { ReportErrorTo(errors_, label); }

  CriticalSection& critical_;
  std::vector<std::string> CachedUrls GUARDED_BY(critical_){std::string()};
  long CachedCount GUARDED_BY(critical_) = 0;
  std::int64_t CachedTotal GUARDED_BY(critical_) = 0;
  const LiveSettings& settings_;
  InternetApi* const& internet_;
  MonitorView* const& monitor_;
  ErrorSink* const& errors_;
  // Where each non-empty entry of CachedUrls stands, so that IsCached answers
  // as its scan would without scanning. Kept in step by InsertCache and
  // DeleteCacheFiles, the only writers of CachedUrls.
  std::unordered_map<std::string, std::size_t> cached_index_ GUARDED_BY(critical_);
};

}  // namespace velonix
