// VelonixModule: the engine's composition root. It owns the lock, the live
// settings, the wiring and the parts, and keeps the procedures that span
// parts: the tick, the watch pass (snapshot), the queue pass, the dispatch
// pass, the Monitor's refresh and shutdown.
//
// One object lives from start-up to exit; the GUI owns it, tests create a
// fresh one each. It is wired to the platform and the window through narrow
// interfaces (the browser windows, the internet layer, the error box, the
// Monitor tab, the Url menu, the shell) that the owner sets before the first
// tick; none is owned here. The parts live in their subsystem's folder:
//   Types     harvest/file_type_lists.h  the cacheable and text file endings
//   Register  cache/cached_register.h    the URLs cached this session
//   Queue     harvest/link_queue.h       the links waiting or loading
//   Slots     prefetch/workers.h    the worker slots and SlotUrl/SlotPage
//   OpenPages harvest/open_pages_menu.h  the Url menu of open pages
//
// Threads: everything here runs on the main thread except what the worker
// slots call through SlotHost (prefetch/slot_host.h). The tables that both
// sides touch (the link queue, SlotUrl/SlotPage, the cached-item register) are
// GUARDED_BY the engine's one re-entrant lock, `Critical`, which every part
// shares, and Clang checks it. Public procedures take the lock; "...Locked"
// ones run under a lock their caller holds (the pass that called them, or a
// worker's wrapper). A pass that spans parts takes Critical once and tells the
// analysis, through each part's AssertLockHeld, that it is that part's lock.
// Nothing holds it across a network call or while waiting for the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cache/cached_register.h"
#include "engine/status_lines.h"
#include "harvest/file_type_lists.h"
#include "harvest/link_queue.h"
#include "harvest/open_pages_menu.h"
#include "harvest/string_list.h"
#include "platform/browser.h"
#include "platform/critical_section.h"
#include "platform/error_sink.h"
#include "platform/internet.h"
#include "platform/page_scopes.h"
#include "platform/run_figures.h"
#include "platform/thread_annotations.h"
#include "platform/views.h"
#include "prefetch/slot_host.h"
#include "prefetch/thread_class.h"
#include "prefetch/workers.h"
#include "settings/live_settings.h"
#include "settings/store_settings.h"

namespace velonix {

class VelonixModule final : public SlotHost {
 public:
  VelonixModule();
  // Asks every running worker to stop and waits for it (tests and an orderly
  // exit; the program itself ends busy workers by ending the process).
  ~VelonixModule();
  VelonixModule(const VelonixModule&) = delete;
  VelonixModule& operator=(const VelonixModule&) = delete;

  // --- written once by the owner before the first tick (and so before any
  // worker starts); read freely afterwards. The wiring is not owned. ---------
  InternetApi* Internet = nullptr;
  BrowserWindows* ShellWindowsObject = nullptr;
  BrowserWindow* EmbeddedBrowser = nullptr;  // the Help tab's browser, or null
  ErrorSink* Errors = nullptr;               // null: errors are dropped
  MonitorView* Monitor = nullptr;
  UrlMenu* Menu = nullptr;
  ShellView* Shell = nullptr;
  // Where the pages served to the browser came from (the proxy's record);
  // null: every page counts as public.
  const PageScopes* PageScopeRecord = nullptr;
  StatusView* Status = nullptr;         // the status lines and the tray's tip
  LayerFigureSource* Layers = nullptr;  // null: the layers' figures stay 0
  // Seconds since midnight, local time, with fractions. Replaceable for tests.
  std::function<double()> SecondsSinceMidnight;
  int SlotCount = kMaxSlots;
  bool DebugMode = false;
  // One line of the log (no box), "velonix: ..."; null: standard error.
  // Set before the first tick; the workers write through it too, so what it
  // calls must be thread-safe.
  std::function<void(const std::string&)> LogLine;

  // The screen of the user's browser (its device pixel ratio and viewport
  // width): the GUI gives its primary screen's at start-up. A ratio or width
  // that is no positive number keeps the default (1.0, 1280).
  void SetScreen(const ScreenMetrics& screen);

  LiveSettings Settings;  // the Setting tab's controls; every field atomic
  // The hosts never loaded ahead (nor stored: the proxy asks it too). Its own
  // lock, taken after Critical where both are held.
  ExcludedHosts Excluded;

  // Reports "Error '" + CurrentErrorDescription() + "' in " + label + " function"
  // to Errors. Call inside a catch block.
  void ReportError(std::string_view label) override;

  // --- the lock and the parts (declared in this order: the parts refer to the
  // lock and the wiring above, and Slots, last, is the first to go) ----------
  CriticalSection Critical;
  FileTypeLists Types{Errors};
  CachedRegister Register{Critical, Settings, Internet, Monitor, Errors};
  LinkQueue Queue{Critical, Errors};
  OpenPagesMenu OpenPages{Menu, ShellWindowsObject, Errors};
  Workers Slots{Critical, *this};

  // --- start-up, tick and shutdown (main thread) ------------------------------
  std::array<std::int32_t, 8> TickAccumulators{};
  InternetHandleValue InternetHandle = 0;
  std::atomic<bool> Frozen{false};
  bool FirstRun = false;
  std::string LocalReadmeUrl;

  // Creates slots 1..SlotCount with the size limit from MaxByteFileSlide.
  void CreateWorkerSlots();
  // One tick of the 250 ms timer.
  void IETimer_Timer();
  // How many ticks from now the next one that does something comes (at
  // least 1, at most kMaxTicksAsleep): the ticks before it only count, so
  // the timer may sleep through them and run them at once.
  static constexpr int kMaxTicksAsleep = 20;
  [[nodiscard]] int TicksUntilDue() const;
  // The engine's part of shutdown: closes InternetHandle, DeleteCacheFiles, and
  // abandons busy workers (they are not waited for).
  void ShutdownEngine();

  // --- watch pass: the page snapshot (main thread) -----------------------------
  StringList PageSnapshot;
  StringList PrevPageSnapshot;
  // A window whose document or frames cannot be read (a huge page that timed
  // out, a frame that may not be read) is left out of the pass; the others
  // still count. By ParentHwnd: those the last snapshot left out, and those
  // logged and not read since (one log line each).
  std::set<std::string> SkippedWindows;
  std::set<std::string> LoggedUnreadableWindows;
  // Why the last window read failed, for the log line.
  std::string WindowReadError;

  bool OnTimerCache() EXCLUDES(Critical);
  bool TakePageSnapshot(StringList& snapshot);
  bool InsertWindowPages(BrowserWindow& window, StringList& snapshot);
  bool ExistItem(const StringList& list, const std::string& value);
  long InsertItem(StringList& list, const std::string& value);

  // --- queue pass -------------------------------------------------------------
  bool BuildLinkQueue() EXCLUDES(Critical);
  bool QueueWindowLinks(BrowserWindow& window) EXCLUDES(Critical);
  // At most this many links of one document are queued, the first in
  // document order.
  static constexpr long kMaxDocumentLinks = 20000;
  // above: for a frame, the scope of the pages it is framed in.
  bool QueueDocumentLinks(BrowserDocument& document, const std::string& kind, const std::string& page_base,
                          std::optional<AddressScope> above = std::nullopt) EXCLUDES(Critical);
  // The scope a page's links are judged by: a local file is this machine's,
  // a web page is where the proxy read it from, and public without a record.
  [[nodiscard]] AddressScope ScopeOfPage(const std::string& page) const;
  bool StopPageIEThread() EXCLUDES(Critical);
  // Cacheable by its ending, of a host not kept out, and neither cached nor
  // queued yet.
  bool CheckUrlCacheable(const std::string& url) EXCLUDES(Critical);
  // Neither cached nor queued yet.
  bool IsNewLinkLocked(const std::string& url) REQUIRES(Critical);

  // Logs once that the window cannot be read, until it is read again.
  void NoteUnreadableWindow(BrowserWindow& window);
  // The window's handle, the key of the skipped and logged windows; empty
  // when it cannot be read.
  static std::string WindowKey(BrowserWindow& window);

  // --- dispatch pass ----------------------------------------------------------
  bool OnCacheChanged() EXCLUDES(Critical);
  // Hands waiting links to idle slots, and the link put first to the extra
  // slot when every counted one is busy.
  void DispatchLocked() REQUIRES(Critical);

  // --- the link under the pointer (main thread) -------------------------------
  // Starts the browser's newest pointer link at once, ahead of the queue,
  // under every rule of a queued link; nothing when FollowPointer is off or
  // the link was seen, is loading or is cached already. True when it was
  // queued first.
  bool OnPointerLink() EXCLUDES(Critical);
  std::uint64_t PointerSerial = 0;  // of the last pointer link looked at
  int PointerSlot = 0;              // the extra slot while it has a pointer link; 0: none

  // --- internet error texts ---------------------------------------------------
  // The text of the internet layer's last error on this thread.
  std::string GetDllError();

  // --- Monitor tab ------------------------------------------------------------
  void DisplayMonitor() EXCLUDES(Critical);

  // --- status lines and the tray's tip (main thread) --------------------------
  // Links given up, by DropReason; written by the workers and the queue pass.
  std::array<std::atomic<std::uint64_t>, kDropReasons> DroppedLinks{};
  std::int32_t StatusAccumulator = 0;
  // What Status last showed; empty before the first showing.
  std::optional<StatusFigures> ShownStatus;

  StatusFigures CollectStatus() EXCLUDES(Critical);
  // Shows the figures when they differ from those shown (force: always).
  void RefreshStatus(bool force = false) EXCLUDES(Critical);

  // --- SlotHost: what the workers' wrappers call, the lock held ---------------
  bool CheckUrlCacheableLocked(const std::string& url) override;
  long InsertCacheLocked(const std::string& url, bool not_own_page) override;
  std::string GetPageBrowserLocked(int slot) override;
  AddressScope PageScopeLocked(int slot) override;
  bool IsTextFileLocked(const std::string& url) override;
  int GetSettingsLocked(const std::string& name) override;
  void ClearSlotLocked(int slot) override;
  [[nodiscard]] ErrorSink* ErrorBoxes() const override { return Errors; }
  [[nodiscard]] bool IsFrozen() const override { return Frozen.load(); }
  [[nodiscard]] bool IsDebugMode() const override { return DebugMode; }
  [[nodiscard]] InternetApi* InternetLayer() const override { return Internet; }
  [[nodiscard]] InternetHandleValue InternetSession() const override { return InternetHandle; }
  [[nodiscard]] double Now() const override { return SecondsSinceMidnight(); }
  [[nodiscard]] ScreenMetrics Screen() const override;
  void WriteLogLine(const std::string& line) override;
  void CountDroppedLink(DropReason reason) override;

 private:
  // Read by the workers at any time.
  std::atomic<double> device_pixel_ratio_{ScreenMetrics().device_pixel_ratio};
  std::atomic<double> viewport_width_{ScreenMetrics().viewport_width};
};

}  // namespace velonix
