// The worker slot: one run of the fetch on the slot's URL, and the wrappers
// through which the run calls the program's shared procedures.
#include "prefetch/thread_class.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "platform/error_sink.h"
#include "platform/net_address.h"
#include "prefetch/thread_status.h"
#include "url/scheme_adapter.h"
#include "url/url_helpers.h"

namespace velonix {

namespace {

constexpr std::uint32_t kReadChunk = 4096;
constexpr double kDefaultMaxByteFile = 100000;
constexpr auto kFrozenPoll = std::chrono::milliseconds(250);

// The number at the start of a header value, as the old runtime's Val read it:
// leading spaces, an optional sign, digits and an optional fraction; 0 when
// the text starts with anything else.
double LeadingNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  double value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) {
      value += (text[i] - '0') * scale;
    }
  }
  return negative ? -value : value;
}

// Rounds halves to even and keeps the result inside a 32-bit field: a rate
// over a few milliseconds can exceed it.
std::int32_t RoundToInt32(double value) {
  const double r = std::nearbyint(value);
  if (!(r == r)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(r);
}

}  // namespace

ThreadClass::ThreadClass(SlotHost& host, CriticalSection& critical) : ThreadCritical(critical), host_(host) {
  try {
    ThreadStatus.set(std::string());
    ThreadUrl.set(std::string());
    ThreadFile.set(std::string());
  } catch (...) {
    ThreadStatus.set(kThreadError);
    host_.ReportError("ClassInitialize");
  }
}

ThreadClass::~ThreadClass() {
  if (ThreadHandler.joinable()) ThreadHandler.join();
}

// One wrapped call: the default result, the lock for the length of the call,
// and on a fault "ERROR" and the box, both after the lock is left.
template <typename Result, typename Call>
static Result Wrapped(ThreadClass& slot, SlotHost& host, const char* label, Result result, Call&& call) {
  bool failed = false;
  std::string description;
  std::vector<std::string> boxes;
  {
    DeferredErrorBoxes deferred;
    try {
      CriticalLock lock(slot.ThreadCritical);
      result = call(static_cast<ErrorSink*>(&deferred));
    } catch (...) {
      failed = true;
      description = CurrentErrorDescription();
    }
    boxes = deferred.Take();
  }
  if (failed) {
    // Only a working run turns to "ERROR": a stop written meanwhile stays.
    slot.ThreadStatus.replace_if(kThreadExecuting, kThreadError);
    boxes.push_back(ErrorMessage(description, label));
  }
  if (ErrorSink* const errors = host.ErrorBoxes()) {
    for (const auto& text : boxes) errors->ShowError(text);
  }
  return result;
}

// A call that needs no lock, with a wrapper's fault handling: on a fault
// "ERROR" and the box.
template <typename Result, typename Call>
static Result Guarded(ThreadClass& slot, SlotHost& host, const char* label, Result result, Call&& call) {
  try {
    return call();
  } catch (...) {
    const std::string text = ErrorMessage(CurrentErrorDescription(), label);
    slot.ThreadStatus.replace_if(kThreadExecuting, kThreadError);
    if (ErrorSink* const errors = host.ErrorBoxes()) errors->ShowError(text);
    return result;
  }
}

void ThreadClass::ThreadFunction() {
  const std::int32_t index = ThreadIndex.load();
  // Debug mode runs the slot on the main thread: a transfer paused by Freeze
  // there would hold the window, and with it the way to end Freeze. The run
  // waits, still asked for, until Freeze is off.
  if (host_.IsDebugMode() && host_.IsFrozen() && ThreadStatus.equals(kThreadStart)) return;
  try {
    const std::string url = ThreadUrl.get();
    refused_ = false;
    page_scope_ = AddressScope::Public;
    if (ThreadStatus.equals(kThreadStart) && !url.empty()) {
      // The link's own page decides which networks the link may reach.
      page_scope_ = PageScopeThread(index);
      ThreadByte = 0;
      ThreadSecStart = RoundToInt32(host_.Now());
      ThreadByteSec = 0;
      // Only a run still asked for begins: a stop that came after the test above
      // is not overwritten.
      if (ThreadStatus.replace_if(kThreadStart, kThreadExecuting)) {
        if (ThreadMaxByteFile.load() <= 0) ThreadMaxByteFile = kDefaultMaxByteFile;
        const double limit = ThreadMaxByteFile.load();
        if (ReadUrl(url, limit) > 0 && ThreadStatus.equals(kThreadExecuting) && !ThreadFile.empty()) {
          InsertCacheThread(url, GetPageBrowserThread(index) != url);
          // The references are the fetched page's: its server's address decides.
          page_scope_ = fetched_scope_;
          if (GetSettingsThread("LoadPageContents") == 1) LoadPageContents(url, index, limit);
        }
      }
    }
    ThreadByte = 0;
    ThreadByteSec = 0;
    ThreadUrl.set(std::string());
    ThreadStatus.set(kThreadEnd);
  } catch (...) {
    const std::string text = ErrorMessage(CurrentErrorDescription(), "ThreadFunction");
    try {
      ThreadUrl.set(std::string());
      ThreadStatus.set(kThreadError);
      if (index >= 1 && index <= kMaxSlots) {
        CriticalLock lock(ThreadCritical);
        host_.ClearSlotLocked(index);
      }
      // The slot stays busy while the box waits for the user, so that no new
      // run is started (and joined) under it.
      if (ErrorSink* const errors = host_.ErrorBoxes()) errors->ShowError(text);
    } catch (...) {
    }
  }
  // Last write of the run: from here on the slot may be given a new run.
  ThreadId.store(0, std::memory_order_release);
}

void ThreadClass::LoadPageContents(const std::string& url, std::int32_t index, double limit) {
  const std::string page = ThreadFile.get();
  ReferenceList list;
  const bool sources = ParseHTMLThread(page, "SRC=\"", list);
  const bool applets = ParseHTMLThread(page, "APPLET CODE=\"", list);
  if (!sources || !applets) return;
  const std::vector<PagePart> parts = PagePartsThread(page);
  tried_parts_.Clear();
  loaded_parts_ = 0;
  // What the page links in its head (stylesheets first, as the browser needs
  // them before it draws), then what the markers find, then the rest.
  for (const PagePart& part : parts) {
    if (part.kind == PagePart::Kind::kEmbedded) continue;
    if (!LoadPart(url, PartUrlThread(url, part.reference), part.kind == PagePart::Kind::kStylesheet, index,
                  limit))
      return;
  }
  for (const std::string& reference : list.values()) {
    if (reference.empty()) continue;
    if (!LoadPart(url, CombineUrlThread(url, reference), false, index, limit)) return;
  }
  for (const PagePart& part : parts) {
    if (part.kind != PagePart::Kind::kEmbedded) continue;
    if (!LoadPart(url, PartUrlThread(url, part.reference), false, index, limit)) return;
  }
}

bool ThreadClass::LoadPart(const std::string& url, const std::string& target, bool stylesheet,
                           std::int32_t index, double limit) {
  if (target.empty() || !ThreadStatus.equals(kThreadExecuting)) return true;
  if (!tried_parts_.Add(target)) return true;
  if (!CheckUrlCacheableThread(target)) return true;
  if (loaded_parts_ >= kMaxPageParts) {
    host_.WriteLogLine("velonix: " + url.substr(0, url.find_first_of("?#")) + " embeds more than " +
                       std::to_string(kMaxPageParts) + " files; the rest are not prefetched");
    return false;
  }
  ++loaded_parts_;
  const bool read = ReadUrl(target, limit, stylesheet) > 0;
  if (refused_) return false;
  if (!ThreadStatus.equals(kThreadExecuting)) return true;
  if (GetPageBrowserThread(index) != target) InsertCacheThread(target, true);
  if (!stylesheet || !read || ThreadFile.empty()) return true;
  // One level: the stylesheet's own files are loaded, not read. A public
  // page's or a public stylesheet's files stay on public addresses.
  const std::string css = ThreadFile.get();
  const AddressScope page_scope = page_scope_;
  if (page_scope_ != AddressScope::Public) page_scope_ = fetched_scope_;
  bool go_on = true;
  for (const std::string& reference : StylesheetPartsThread(css)) {
    if (!(go_on = LoadPart(url, PartUrlThread(target, reference), false, index, limit))) break;
  }
  page_scope_ = page_scope;
  return go_on;
}

double ThreadClass::ReadUrl(const std::string& url, double limit, bool as_text) {
  InternetApi* const net = host_.InternetLayer();
  InternetHandleValue connection = 0;
  InternetHandleValue request = 0;
  bool handles_closed = false;
  const auto close_handles = [&] {
    if (handles_closed || net == nullptr) return;
    handles_closed = true;
    try {
      net->InternetCloseHandle(connection);
    } catch (...) {
    }
    try {
      net->InternetCloseHandle(request);
    } catch (...) {
    }
  };
  // A stop written meanwhile is no failure and counts nothing.
  const auto mark_failed = [this](DropReason reason) {
    if (ThreadStatus.replace_if(kThreadExecuting, kThreadError)) host_.CountDroppedLink(reason);
  };

  double total = 0;
  refused_ = false;
  fetched_scope_ = AddressScope::Public;
  try {
    ThreadFile.set(std::string());
    bool more = true;
    const bool text = as_text || IsTextFileThread(url);
    std::string host = GetUrlHostNameThread(url);
    const std::string file = GetUrlFileNameThread(url);
    std::uint16_t port = INTERNET_DEFAULT_HTTP_PORT;
    std::uint32_t flags = 0;
    if (IsSecureUrl(host)) {
      // A port named in the server overrides this one.
      host.erase(0, kSecureScheme.size());
      port = INTERNET_DEFAULT_HTTPS_PORT;
      flags = INTERNET_FLAG_SECURE;
    } else if (host.compare(0, 7, "http://") == 0) {
      host.erase(0, 7);
    }
    if (!host.empty() && host.back() == '/') host.pop_back();

    bool sent = false;
    bool too_big = false;
    if (!host.empty() && net != nullptr) {
      connection = net->InternetConnect(host_.InternetSession(), host, port, INTERNET_SERVICE_HTTP);
      if (connection > 0) {
        // A stalled connect, send or read gives up soon after a stop.
        net->SetStopCheck(connection, [this] { return !ThreadStatus.equals(kThreadExecuting); });
        // A prefetch says so, and a public page's may not reach a private address.
        net->SetPrefetchFor(connection, page_scope_);
        // A compressed body is read under the limit it came under, and no further.
        net->SetSizeLimit(connection, static_cast<std::uint64_t>(std::clamp(limit, 0.0, 1e18)));
        request = net->HttpOpenRequest(connection, "GET", file, "*/*", flags);
        if (request != 0 && net->HttpSendRequest(request)) {
          fetched_scope_ = net->ConnectedScope(request);
          std::string length;
          too_big = GetHttpInfo(request, length, HTTP_QUERY_CONTENT_LENGTH) && LeadingNumber(length) > limit;
          sent = !too_big;
        } else if (request != 0 && net->GetLastError() == kErrorPrivateAddressRefused) {
          refused_ = true;
        }
      }
    }
    if (!sent) {
      // A refused link is dropped quietly: no "ERROR", as for a stop.
      if (refused_) {
        host_.CountDroppedLink(DropReason::kPrivate);
      } else {
        mark_failed(too_big ? DropReason::kTooBig : DropReason::kFailed);
      }
      close_handles();
      return 0;
    }

    char buffer[kReadChunk];
    while (more && ThreadStatus.equals(kThreadExecuting)) {
      if (host_.IsFrozen()) {
        std::this_thread::sleep_for(kFrozenPoll);
        continue;
      }
      std::uint32_t n = 0;
      if (!net->InternetReadFile(request, buffer, kReadChunk, &n)) {
        // A read given up because of a stop keeps what was read, as a stop does.
        if (ThreadStatus.replace_if(kThreadExecuting, kThreadError)) {
          total = 0;
          host_.CountDroppedLink(DropReason::kFailed);
        }
        break;
      }
      if (n > kReadChunk) n = kReadChunk;
      total += n;
      // The limit counts the bytes on the wire: a page sent compressed is
      // read whole when it came under it, however long its text.
      const std::optional<std::uint64_t> on_wire = net->BodyBytesOnWire(request);
      const double counted = on_wire ? static_cast<double>(*on_wire) : total;
      ThreadByte = RoundToInt32(static_cast<double>(ThreadByte.load()) + n);
      const double elapsed = std::fabs(host_.Now() - ThreadSecStart.load());
      if (elapsed > 0) ThreadByteSec = RoundToInt32(ThreadByte.load() / elapsed);
      if (counted < limit && n != 0) {
        if (text) ThreadFile.append(buffer, n);
      } else {
        // Read past the limit: what was read is not the whole file.
        if (n != 0 && counted > limit) host_.CountDroppedLink(DropReason::kTooBig);
        more = false;
      }
    }
    close_handles();
    return total;
  } catch (...) {
    const std::string box = ErrorMessage(CurrentErrorDescription(), "ReadUrl");
    close_handles();
    mark_failed(DropReason::kFailed);
    if (ErrorSink* const errors = host_.ErrorBoxes()) errors->ShowError(box);
    return 0;
  }
}

bool ThreadClass::GetHttpInfo(InternetHandleValue request, std::string& value, std::uint32_t level) {
  value.clear();
  bool found = false;
  try {
    std::string buffer;
    if (InternetApi* const net = host_.InternetLayer())
      found = net->HttpQueryInfo(request, level, buffer, 1024);
    if (buffer.size() > 1024) buffer.resize(1024);
    value = TrimSpaces(buffer);
  } catch (...) {
  }
  return found;
}

bool ThreadClass::ParseHTMLThread(const std::string& text, const std::string& marker, ReferenceList& list) {
  return Wrapped(*this, host_, "ParseHTMLThread", true,
                 [&](ErrorSink*) { return ParseHTML(text, marker, list); });
}

std::string ThreadClass::CheckUrlFileNameThread(const std::string& base, const std::string& link) {
  return Wrapped(*this, host_, "CheckUrlFileNameThread", std::string(),
                 [&](ErrorSink* errors) { return SchemeCheckUrlFileName(base, link, errors); });
}

bool ThreadClass::CheckUrlCacheableThread(const std::string& url) {
  return Wrapped(*this, host_, "CheckUrlCacheableThread", false,
                 [&](ErrorSink*) { return host_.CheckUrlCacheableLocked(url); });
}

long ThreadClass::InsertCacheThread(const std::string& url, bool not_own_page) {
  return Wrapped(*this, host_, "InsertCacheThread", -1L,
                 [&](ErrorSink*) { return host_.InsertCacheLocked(url, not_own_page); });
}

std::string ThreadClass::CombineUrlThread(const std::string& page, const std::string& reference) {
  return Wrapped(*this, host_, "CombineUrlThread", std::string(),
                 [&](ErrorSink* errors) { return LoadableReference(page, reference, errors); });
}

std::string ThreadClass::GetPageBrowserThread(int slot) {
  return Wrapped(*this, host_, "GetPageBrowserThread", std::string(),
                 [&](ErrorSink*) { return host_.GetPageBrowserLocked(slot); });
}

AddressScope ThreadClass::PageScopeThread(int slot) {
  // A fault counts the page as public, the narrowest.
  return Wrapped(*this, host_, "PageScopeThread", AddressScope::Public,
                 [&](ErrorSink*) { return host_.PageScopeLocked(slot); });
}

bool ThreadClass::IsTextFileThread(const std::string& url) {
  return Wrapped(*this, host_, "IsTextFileThread", false,
                 [&](ErrorSink*) { return host_.IsTextFileLocked(url); });
}

std::string ThreadClass::GetUrlHostNameThread(const std::string& url) {
  return Wrapped(*this, host_, "GetUrlHostNameThread", std::string(),
                 [&](ErrorSink* errors) { return SchemeUrlHostName(url, errors); });
}

std::string ThreadClass::GetUrlFileNameThread(const std::string& url) {
  return Wrapped(*this, host_, "GetUrlFileNameThread", std::string(),
                 [&](ErrorSink* errors) { return SchemeUrlFileName(url, errors); });
}

std::vector<PagePart> ThreadClass::PagePartsThread(const std::string& page) {
  return Guarded(*this, host_, "PagePartsThread", std::vector<PagePart>(),
                 [&] { return PageParts(page, host_.Screen()); });
}

std::vector<std::string> ThreadClass::StylesheetPartsThread(const std::string& css) {
  return Guarded(*this, host_, "StylesheetPartsThread", std::vector<std::string>(),
                 [&] { return StylesheetParts(css, host_.Screen()); });
}

std::string ThreadClass::PartUrlThread(const std::string& base, const std::string& reference) {
  return Guarded(*this, host_, "PartUrlThread", std::string(),
                 [&] { return PartUrl(base, reference, host_.ErrorBoxes()); });
}

int ThreadClass::GetSettingsThread(const std::string& name) {
  return Wrapped(*this, host_, "GetSettingsThread", 0,
                 [&](ErrorSink*) { return host_.GetSettingsLocked(name); });
}

}  // namespace velonix
