#include "cache/cached_register.h"

#include <algorithm>

#include "cache/http_file_name.h"

namespace velonix {

namespace {

constexpr std::size_t kGrowStep = 100;
constexpr std::size_t kCleanAtLastIndex = 1000;

}  // namespace

template <typename Body>
void CachedRegister::Reported(std::string_view label, Body&& body) {
  try {
    body();
  } catch (...) {
    ReportError(label);
  }
}

long CachedRegister::InsertCache(const std::string& url, bool not_own_page) {
  CriticalLock lock(critical_);
  return InsertCacheLocked(url, not_own_page);
}

long CachedRegister::InsertCacheLocked(const std::string& url, bool not_own_page) {
  // Set before the Monitor is told: a fault there still returns the entry.
  long result = -1;
  Reported("InsertCache", [&]() REQUIRES(critical_) {
    if (IsCachedLocked(url)) return;
    if (!not_own_page) return;
    std::size_t last = CachedUrls.size() - 1;
    if (url.empty()) return;
    const auto count = static_cast<std::size_t>(CachedCount);
    if (count > last) CachedUrls.resize(last + kGrowStep + 1);
    // The last index as it was before this call's growth: the 903rd URL since
    // the last cleaning cleans first and becomes entry 0.
    if (last >= kCleanAtLastIndex) {
      DeleteCacheFilesLocked();
      last = CachedUrls.size() - 1;
    }
    const auto at = static_cast<std::size_t>(CachedCount);
    if (at >= CachedUrls.size()) CachedUrls.resize(at + 1);
    CachedUrls[at] = url;
    cached_index_[url] = at;
    result = CachedCount;
    ++CachedCount;
    ++CachedTotal;
    // Handed to the main thread without waiting: we hold the engine lock.
    if (monitor_ && monitor_->MonitorShown()) {
      monitor_->PostCachedUpdate("Cached " + std::to_string(CachedTotal) + " items",
                                 GetCachedListName(url, errors_));
    }
  });
  return result;
}

bool CachedRegister::IsCached(const std::string& url) {
  CriticalLock lock(critical_);
  return IsCachedLocked(url);
}

bool CachedRegister::IsCachedLocked(const std::string& url) {
  bool cached = false;
  Reported("IsCached", [&]() REQUIRES(critical_) {
    // Only empty text is stored in the unused entries.
    if (url.empty()) {
      for (std::size_t i = static_cast<std::size_t>(CachedCount); i < CachedUrls.size(); ++i) {
        if (CachedUrls[i].empty()) {
          cached = true;
          return;
        }
      }
      return;
    }
    const auto it = cached_index_.find(url);
    cached = it != cached_index_.end() && it->second < CachedUrls.size() && CachedUrls[it->second] == url;
  });
  return cached;
}

void CachedRegister::DeleteCacheFiles() {
  CriticalLock lock(critical_);
  DeleteCacheFilesLocked();
}

void CachedRegister::DeleteCacheFilesLocked() {
  Reported("DeleteCacheFiles", [&]() REQUIRES(critical_) {
    // The box as it stands now, confirmed with Ok or not.
    if (!settings_.SaveFilesIntoCache.load()) {
      for (const std::string& url : CachedUrls) {
        // A URL no longer in the cache is passed over in silence.
        if (!url.empty() && internet_) internet_->DeleteUrlCacheEntry(url);
      }
    }
    CachedCount = 0;
    CachedUrls.assign(1, std::string());
    cached_index_.clear();
  });
}

void CachedRegister::Reset() {
  CriticalLock lock(critical_);
  CachedUrls.assign(1, std::string());
  CachedCount = 0;
  cached_index_.clear();
}

std::vector<std::string> CachedRegister::Urls() {
  CriticalLock lock(critical_);
  return CachedUrls;
}

std::vector<std::string> CachedRegister::Registered() {
  CriticalLock lock(critical_);
  const auto count = std::min(static_cast<std::size_t>(std::max(CachedCount, 0L)), CachedUrls.size());
  return {CachedUrls.begin(), CachedUrls.begin() + static_cast<std::ptrdiff_t>(count)};
}

long CachedRegister::Count() {
  CriticalLock lock(critical_);
  return CachedCount;
}

std::int64_t CachedRegister::Total() {
  CriticalLock lock(critical_);
  return CachedTotal;
}

}  // namespace velonix
