// The queue pass: the links of the open pages into the link queue, and the
// links of closed pages out of it. It spans the snapshot, the file-type lists,
// the register, the queue and the slots.
#include <algorithm>

#include "engine/velonix_module.h"
#include "harvest/trim_url_query.h"
#include "url/scheme_adapter.h"

namespace velonix {

namespace {

bool IsWebAddress(const std::string& url) { return url.compare(0, 4, "http") == 0; }

}  // namespace

bool VelonixModule::BuildLinkQueue() {
  try {
    if (!ShellWindowsObject) return false;
    // A window that fails here is passed over and the others still queued.
    // One the snapshot left out has no pages in it, so the pass may stand;
    // any other fails the pass, which is then retried whole.
    bool complete = true;
    const auto queue_window = [&](BrowserWindow& window) {
      if (QueueWindowLinks(window)) return;
      if (SkippedWindows.contains(WindowKey(window))) return;
      NoteUnreadableWindow(window);
      complete = false;
    };
    const long count = ShellWindowsObject->Count();
    for (long i = 0; i < count; ++i) {
      const auto window = ShellWindowsObject->Item(i);
      if (!window) return false;
      if (!IsWebAddress(window->LocationURL())) continue;
      queue_window(*window);
    }
    if (EmbeddedBrowser && IsWebAddress(EmbeddedBrowser->LocationURL())) queue_window(*EmbeddedBrowser);
    return complete;
  } catch (...) {
    return false;
  }
}

bool VelonixModule::QueueWindowLinks(BrowserWindow& window) {
  try {
    if (!IsWebAddress(window.LocationURL())) return true;
    const auto document = window.Document();
    if (!document) {
      WindowReadError = "no document";
      return false;
    }
    const std::string page_base = TrimUrlQuery(document->url());

    const auto link_passes = [&](BrowserDocument& doc, std::optional<AddressScope> above) {
      // Read the boxes now: a change on the Setting tab applies at once.
      if (!Settings.FollowRemoteLinks.load()) return QueueDocumentLinks(doc, "Local", page_base, above);
      if (Settings.FirstFollowLocalLinks.load()) {
        return QueueDocumentLinks(doc, "Local", page_base, above) &&
               QueueDocumentLinks(doc, "Remote", page_base, above);
      }
      return QueueDocumentLinks(doc, "", page_base, above);
    };

    if (ExistItem(PageSnapshot, page_base) && !link_passes(*document, std::nullopt)) return false;
    // A frame may reach no more than the page that frames it: a public page
    // does not lend its frames' links the user's own networks.
    const AddressScope top_scope = ScopeOfPage(document->url());
    const long frames = document->FramesLength();
    for (long f = 0; f < frames; ++f) {
      const auto frame = document->FrameDocument(f);
      if (!frame) {
        WindowReadError = "no frame document";
        return false;
      }
      // A frame's links are judged local or remote against the top page.
      if (ExistItem(PageSnapshot, TrimUrlQuery(frame->url())) && !link_passes(*frame, top_scope))
        return false;
    }
    return true;
  } catch (...) {
    WindowReadError = CurrentErrorDescription();
    return false;
  }
}

bool VelonixModule::QueueDocumentLinks(BrowserDocument& document, const std::string& kind,
                                       const std::string& page_base, std::optional<AddressScope> above) {
  try {
    // A huge page gives its first links, in document order, and no more.
    const long links = std::min(document.LinksLength(), kMaxDocumentLinks);
    const std::string page = TrimUrlQuery(document.url());
    // Scheme and server: http://srv and https://srv are two hosts.
    const std::string page_host = SchemeUrlHostName(page_base, Errors);
    // A page is read again at every changed pass: its links of a wrong type
    // count once, when it is new, in its first pass.
    const bool count_types = kind != "Remote" && !ExistItem(PrevPageSnapshot, page);
    for (long i = 0; i < links; ++i) {
      const std::string link = TrimUrlQuery(document.Link(i));
      if (!Types.IsCacheableFile(link)) {
        if (count_types && IsWebAddress(link))
          DroppedLinks[static_cast<std::size_t>(DropReason::kWrongType)].fetch_add(1);
        continue;
      }
      if (!CheckUrlCacheable(link)) continue;
      const bool same_host = SchemeUrlHostName(link, Errors) == page_host;
      if (kind.empty() || (kind == "Remote" && !same_host) || (kind == "Local" && same_host)) {
        Queue.InsertLink(link, page, above);
      }
    }
    return true;
  } catch (...) {
    WindowReadError = CurrentErrorDescription();
    return false;
  }
}

AddressScope VelonixModule::ScopeOfPage(const std::string& page) const {
  if (page.size() >= 5 && EqualsNoCase(std::string_view(page).substr(0, 5), "file:"))
    return AddressScope::Loopback;
  return PageScopeRecord ? PageScopeRecord->ScopeOfPage(page) : AddressScope::Public;
}

bool VelonixModule::StopPageIEThread() {
  try {
    CriticalLock lock(Critical);
    Queue.AssertLockHeld();
    Slots.AssertLockHeld();
    for (const std::string& page : PrevPageSnapshot.entries()) {
      if (page.empty() || ExistItem(PageSnapshot, page)) continue;
      // The page has closed since the last accepted pass.
      Slots.StopPageSlotsLocked(page);
      Queue.DropPageLinksLocked(page);
    }
    return true;
  } catch (...) {
    ReportError("StopPageIEThread");
    return false;
  }
}

bool VelonixModule::CheckUrlCacheable(const std::string& url) {
  try {
    // The endings need no lock: most links stop here without taking it.
    if (!Types.IsCacheableFile(url)) return false;
    if (Excluded.ExcludesUrl(url)) return false;
    CriticalLock lock(Critical);
    return IsNewLinkLocked(url);
  } catch (...) {
    ReportError("CheckUrlCacheable");
    return false;
  }
}

bool VelonixModule::CheckUrlCacheableLocked(const std::string& url) {
  // Called by a worker's wrapper, which holds the lock.
  Critical.AssertHeld();
  try {
    // A page part keeps its query (the browser asks for "site.css?v=3"); its
    // type is its path's. The markers' references and queued links have none.
    return Types.IsCacheableFile(TrimUrlQuery(url)) && !Excluded.ExcludesUrl(url) && IsNewLinkLocked(url);
  } catch (...) {
    ReportError("CheckUrlCacheable");
    return false;
  }
}

bool VelonixModule::IsNewLinkLocked(const std::string& url) {
  Register.AssertLockHeld();
  Queue.AssertLockHeld();
  return !Register.IsCachedLocked(url) && !Queue.IsLinkedLocked(url);
}

}  // namespace velonix
