// SlotHost: what a worker slot asks of the engine, and nothing more.
//
// The wrapped procedures (the "...Locked" ones) are called by a slot's wrapper
// while it holds the engine lock, which is the slot's ThreadCritical; the rest
// may be called at any time from the worker's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error_sink.h"
#include "platform/internet.h"
#include "prefetch/drop_reasons.h"
#include "prefetch/srcset.h"

namespace velonix {

// Worker slots are numbered 1..kMaxSlots.
inline constexpr int kMaxSlots = 20;

class SlotHost {
 public:
  // --- wrapped: the caller holds the engine lock ----------------------------
  // Cacheable by the ending of its path, and neither cached nor queued yet.
  virtual bool CheckUrlCacheableLocked(const std::string& url) = 0;
  virtual long InsertCacheLocked(const std::string& url, bool not_own_page) = 0;
  virtual std::string GetPageBrowserLocked(int slot) = 0;
  // Which networks the slot's link may reach: the scope of its page as served
  // to the browser, made no wider by the pages the page is framed in.
  virtual AddressScope PageScopeLocked(int slot) = 0;
  virtual bool IsTextFileLocked(const std::string& url) = 0;
  // GetSettings: the live value of the named setting, as 0/1; 0 when unknown.
  virtual int GetSettingsLocked(const std::string& name) = 0;
  // The error path of a run: clears the slot's SlotUrl/SlotPage.
  virtual void ClearSlotLocked(int slot) = 0;

  // --- any time -------------------------------------------------------------
  [[nodiscard]] virtual ErrorSink* ErrorBoxes() const = 0;  // null: errors are dropped
  // Reports the exception being handled under label (inside a catch block).
  virtual void ReportError(std::string_view label) = 0;
  [[nodiscard]] virtual bool IsFrozen() const = 0;
  [[nodiscard]] virtual bool IsDebugMode() const = 0;
  [[nodiscard]] virtual InternetApi* InternetLayer() const = 0;
  [[nodiscard]] virtual InternetHandleValue InternetSession() const = 0;
  // Seconds since midnight, local time, with fractions.
  [[nodiscard]] virtual double Now() const = 0;
  // The screen of the user's browser, for the image a srcset gives it.
  [[nodiscard]] virtual ScreenMetrics Screen() const = 0;
  // Writes one line ("velonix: ...") to the program's log, standard error.
  virtual void WriteLogLine(const std::string& line) = 0;
  // One link given up for that reason; thread-safe.
  virtual void CountDroppedLink(DropReason reason) = 0;

 protected:
  ~SlotHost() = default;
};

}  // namespace velonix
