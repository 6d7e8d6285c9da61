// A worker slot (ThreadClass).
//
// A slot holds the state of one background run and, while busy, is driven by a
// thread of its own. Its fields are read and written from two sides: the main
// thread starts and stops runs and reads them for dispatch and the Monitor; the
// worker writes them during its run. Numbers are atomics; each string field is
// a SharedString, read and written whole, so no reader sees a partly written
// text. The worker enters ThreadCritical only inside its wrappers (one call at a
// time, never across a network call).
//
// A slot is busy while ThreadId is not 0. The starter stores ThreadId before
// the worker can run; the worker clears it as the very last write of its run
// (release order), after "END" or "ERROR", so a slot never looks busy after its
// worker finished and a new run never starts under the old worker's last write.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
#include "platform/internet.h"
#include "prefetch/html_refs.h"
#include "prefetch/page_parts.h"
#include "prefetch/slot_host.h"
#include "prefetch/thread_status.h"

namespace velonix {

class ThreadClass {
 public:
  // ClassInitialize: attached to the engine's one critical section; numbers 0,
  // strings empty.
  ThreadClass(SlotHost& host, CriticalSection& critical);
  ~ThreadClass();
  ThreadClass(const ThreadClass&) = delete;
  ThreadClass& operator=(const ThreadClass&) = delete;

  // Fields, in declaration order.
  CriticalSection& ThreadCritical;
  std::atomic<std::int32_t> ThreadIndex{0};
  std::atomic<std::int32_t> ThreadByte{0};
  std::atomic<std::int32_t> ThreadSecStart{0};
  std::atomic<std::int32_t> ThreadByteSec{0};
  SharedString ThreadStatus;
  SharedString ThreadUrl;
  SharedString ThreadFile;
  std::atomic<std::uint32_t> ThreadId{0};  // 0 when idle
  std::thread ThreadHandler;               // the thread last started on the slot
  std::atomic<double> ThreadMaxByteFile{0};

  // One run on ThreadUrl (the worker routine).
  void ThreadFunction();
  // Reads url up to limit bytes into the cache store; total bytes read, 0 on
  // failure. The body is kept in ThreadFile when url ends in a text type, or
  // with as_text (a stylesheet).
  double ReadUrl(const std::string& url, double limit, bool as_text = false);
  bool GetHttpInfo(InternetHandleValue request, std::string& value, std::uint32_t level);

  // Wrappers: each holds ThreadCritical for the length of one call. The URL
  // ones carry an https URL's scheme (url/scheme_adapter.h); CombineUrlThread
  // is empty for an http reference of an https page, which is not loaded.
  bool ParseHTMLThread(const std::string& text, const std::string& marker, ReferenceList& list);
  std::string CheckUrlFileNameThread(const std::string& base, const std::string& link);
  bool CheckUrlCacheableThread(const std::string& url);
  long InsertCacheThread(const std::string& url, bool not_own_page);
  std::string CombineUrlThread(const std::string& page, const std::string& reference);
  std::string GetPageBrowserThread(int slot);
  AddressScope PageScopeThread(int slot);
  bool IsTextFileThread(const std::string& url);
  std::string GetUrlHostNameThread(const std::string& url);
  std::string GetUrlFileNameThread(const std::string& url);
  int GetSettingsThread(const std::string& name);
  // The parts of a page or a stylesheet (prefetch/page_parts.h) for this
  // screen, and the URL to load for one; these need no lock, only the same
  // fault handling.
  std::vector<PagePart> PagePartsThread(const std::string& page);
  std::vector<std::string> StylesheetPartsThread(const std::string& css);
  std::string PartUrlThread(const std::string& base, const std::string& reference);

 private:
  // After a page was read: the files it embeds, with LoadPageContents on.
  void LoadPageContents(const std::string& url, std::int32_t index, double limit);
  // Loads one file of the page (a stylesheet's own files after it); false
  // when the page's files end here (a refusal, or the cap).
  bool LoadPart(const std::string& url, const std::string& target, bool stylesheet, std::int32_t index,
                double limit);

  SlotHost& host_;
  // Whose network a transfer may reach, for the worker's thread alone: the
  // scope of the page a transfer is made for (as the engine says at the start
  // of the run; never from a fresh name lookup), the scope of the address the
  // last answer came from, and whether the last transfer was refused for
  // reaching a private address from a public page (a quiet end, as a stop).
  AddressScope page_scope_ = AddressScope::Public;
  AddressScope fetched_scope_ = AddressScope::Public;
  bool refused_ = false;
  // The page's files tried so far in this run, and how many were loaded.
  ReferenceList tried_parts_;
  std::size_t loaded_parts_ = 0;
};

}  // namespace velonix
