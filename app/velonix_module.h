// VelonixModule: the program's state (its "globals") and the procedures of the
// core that work on it.
//
// One object lives from start-up to exit; the GUI owns it, tests create a
// fresh one each. It is wired to the platform and the window through narrow
// interfaces (the browser windows, the internet layer, the error box, the
// Monitor tab, the Url menu, the shell) that the owner sets before the first
// tick; none is owned here. Procedures keep the names of their roles and are
// defined in the folder of their subsystem (harvest/, prefetch/, cache/, ...).
//
// Threads: everything here runs on the main thread except what the worker
// slots call through their wrappers (prefetch/slot_host.h). The tables that
// both sides touch (the link queue, SlotUrl/SlotPage, the cached-item register)
// are GUARDED_BY the engine's one re-entrant lock, `Critical`, and Clang checks
// it: every reader and writer takes it or REQUIRES it. Public procedures take
// the lock; their "...Locked" twins run under a lock their caller holds (the
// procedure that called them, or a worker's wrapper). Nothing holds it across
// a network call or while waiting for the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "harvest/string_list.h"
#include "platform/browser.h"
#include "platform/error_sink.h"
#include "platform/internet.h"
#include "platform/views.h"
#include "prefetch/thread_class.h"
#include "settings/live_settings.h"

namespace velonix {

inline constexpr int kUrlMenuEntries = 10;

class VelonixModule final : public SlotHost {
 public:
  VelonixModule();
  // Asks every running worker to stop and waits for it (tests and an orderly
  // exit; the program itself ends busy workers by ending the process).
  ~VelonixModule();
  VelonixModule(const VelonixModule&) = delete;
  VelonixModule& operator=(const VelonixModule&) = delete;

  // --- written once by the owner before the first tick (and so before any
  // worker starts); read freely afterwards. The wiring is not owned. ----------
  InternetApi* Internet = nullptr;
  BrowserWindows* ShellWindowsObject = nullptr;
  BrowserWindow* EmbeddedBrowser = nullptr;  // the Help tab's browser, or null
  ErrorSink* Errors = nullptr;               // null: errors are dropped
  MonitorView* Monitor = nullptr;
  UrlMenu* Menu = nullptr;
  ShellView* Shell = nullptr;
  LiveSettings Settings;  // the Setting tab's controls
  // Seconds since midnight, local time, with fractions. Replaceable for tests.
  std::function<double()> SecondsSinceMidnight;
  int SlotCount = kMaxSlots;
  bool DebugMode = false;

  // Reports "Error '" + CurrentErrorDescription() + "' in " + label + " function"
  // to Errors. Call inside a catch block.
  void ReportError(std::string_view label) override;

  // --- start-up, tick and shutdown ------------------------------------------
  std::array<std::int32_t, 8> TickAccumulators{};
  InternetHandleValue InternetHandle = 0;
  std::array<std::unique_ptr<ThreadClass>, kMaxSlots + 1> WorkerSlots;  // [0] unused
  std::atomic<int> ThreadCount{0};
  std::atomic<bool> Frozen{false};
  bool FirstRun = false;
  std::string LocalReadmeUrl;

  // Creates slots 1..SlotCount with the size limit from MaxByteFileSlide.
  void CreateWorkerSlots();
  // One tick of the 250 ms timer.
  void IETimer_Timer();
  // The engine's part of shutdown: closes InternetHandle, DeleteCacheFiles, and
  // abandons busy workers (they are not waited for).
  void ShutdownEngine() EXCLUDES(Critical);

  // --- page snapshot ----------------------------------------------------------
  StringList PageSnapshot;
  StringList PrevPageSnapshot;

  bool OnTimerCache();
  bool TakePageSnapshot(StringList& snapshot);
  bool InsertWindowPages(BrowserWindow& window, StringList& snapshot);
  bool ExistItem(const StringList& list, const std::string& value);
  long InsertItem(StringList& list, const std::string& value);

  // --- link queue -------------------------------------------------------------
  StringList LinkUrl GUARDED_BY(Critical);
  std::vector<std::string> LinkState GUARDED_BY(Critical){std::string()};
  std::vector<std::string> LinkPage GUARDED_BY(Critical){std::string()};

  bool BuildLinkQueue() EXCLUDES(Critical);
  bool QueueWindowLinks(BrowserWindow& window) EXCLUDES(Critical);
  bool QueueDocumentLinks(BrowserDocument& document, const std::string& kind, const std::string& page_base)
      EXCLUDES(Critical);
  bool IsLinked(const std::string& url) EXCLUDES(Critical);
  long InsertLink(const std::string& url, const std::string& page) EXCLUDES(Critical);
  void DeleteLink(long index) EXCLUDES(Critical);
  bool StopPageIEThread() EXCLUDES(Critical);
  bool CheckCountLink() EXCLUDES(Critical);

  // --- file-type lists and cacheability ---------------------------------------
  std::vector<std::string> CacheableFileTypes;
  std::vector<std::string> TextFileTypes;

  long ExecPerserString(std::vector<std::string>& list, const std::string& text, char separator);
  bool SetCacheableFile(const std::string& text);
  bool SetTextFile(const std::string& text);
  bool IsCacheableFile(const std::string& url);
  bool IsTextFile(const std::string& url);
  bool CheckUrlCacheable(const std::string& url) EXCLUDES(Critical);

  // --- open-pages menu --------------------------------------------------------
  int PendingUrlIndex = -1;

  void ClearUrlMenu();
  // Fill step of the watch pass; false when a window could not be read.
  bool FillUrlMenu();
  void FileUrlIndex_Click(int index);
  bool ActivateUrlWindow(int index);
  void SetWindowPosition(const std::string& handle, const std::string& insert_after);
  bool DisplayFileUrl();
  bool CheckFileUrl();

  // --- worker slots and dispatch ----------------------------------------------
  CriticalSection Critical;
  std::array<std::string, kMaxSlots + 1> SlotUrl GUARDED_BY(Critical);
  std::array<std::string, kMaxSlots + 1> SlotPage GUARDED_BY(Critical);

  bool OnCacheChanged() EXCLUDES(Critical);
  void NavigateIEThread(int slot, const std::string& url);
  bool CheckBusyIEThread(int slot);
  void StopIEThread(int slot);
  void SetThreadCount(int count);
  std::uint32_t MainThreadFunction(ThreadClass& slot);
  // The slot's SlotPage (slot 0..20).
  std::string GetPageBrowser(int slot) EXCLUDES(Critical);

  // --- internet error texts ---------------------------------------------------
  // The text of the internet layer's last error on this thread.
  std::string GetDllError();

  // --- cached-item register ---------------------------------------------------
  std::vector<std::string> CachedUrls GUARDED_BY(Critical){std::string()};
  long CachedCount GUARDED_BY(Critical) = 0;
  std::int64_t CachedTotal GUARDED_BY(Critical) = 0;

  long InsertCache(const std::string& url, bool not_own_page) EXCLUDES(Critical);
  bool IsCached(const std::string& url) EXCLUDES(Critical);
  void DeleteCacheFiles() EXCLUDES(Critical);

  // --- Monitor tab ------------------------------------------------------------
  void DisplayMonitor() EXCLUDES(Critical);

  // --- SlotHost: what the workers' wrappers call, the lock held ---------------
  bool CheckUrlCacheableLocked(const std::string& url) override;
  long InsertCacheLocked(const std::string& url, bool not_own_page) override;
  std::string GetPageBrowserLocked(int slot) override;
  bool IsTextFileLocked(const std::string& url) override;
  int GetSettingsLocked(const std::string& name) override;
  void ClearSlotLocked(int slot) override;
  [[nodiscard]] ErrorSink* ErrorBoxes() const override { return Errors; }
  [[nodiscard]] bool IsFrozen() const override { return Frozen.load(); }
  [[nodiscard]] bool IsDebugMode() const override { return DebugMode; }
  [[nodiscard]] InternetApi* InternetLayer() const override { return Internet; }
  [[nodiscard]] InternetHandleValue InternetSession() const override { return InternetHandle; }
  [[nodiscard]] double Now() const override { return SecondsSinceMidnight(); }

 private:
  // The bodies, run with the lock held; they throw, their callers report.
  void InsertCacheBody(const std::string& url, bool not_own_page, long& result) REQUIRES(Critical);
  bool IsCachedBody(const std::string& url) REQUIRES(Critical);
  void DeleteCacheFilesBody() REQUIRES(Critical);
  bool IsLinkedBody(const std::string& url) REQUIRES(Critical);
  void DeleteLinkBody(long index) REQUIRES(Critical);
  std::string GetPageBrowserBody(int slot) REQUIRES(Critical);
  // A nested call under a lock its caller holds: the body, and on a fault the
  // procedure's own box.
  bool IsCachedNested(const std::string& url) REQUIRES(Critical);
  void DeleteCacheFilesNested() REQUIRES(Critical);
  bool IsLinkedNested(const std::string& url) REQUIRES(Critical);
  void DeleteLinkNested(long index) REQUIRES(Critical);

  // Where each non-empty entry of CachedUrls stands, so that IsCached answers
  // as its scan would without scanning. Kept in step by InsertCache and
  // DeleteCacheFiles, the only writers of CachedUrls; guarded by Critical.
  std::unordered_map<std::string, std::size_t> cached_index_ GUARDED_BY(Critical);
};

}  // namespace velonix
