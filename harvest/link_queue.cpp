#include <algorithm>
#include <stdexcept>

#include "app/velonix_module.h"
#include "harvest/trim_url_query.h"
#include "url/url_helpers.h"

namespace velonix {

namespace {

bool IsWebAddress(const std::string& url) { return url.compare(0, 4, "http") == 0; }

}  // namespace

bool VelonixModule::BuildLinkQueue() {
  try {
    if (!ShellWindowsObject) return false;
    const long count = ShellWindowsObject->Count();
    for (long i = 0; i < count; ++i) {
      const auto window = ShellWindowsObject->Item(i);
      if (!window) return false;
      if (!IsWebAddress(window->LocationURL())) continue;
      if (!QueueWindowLinks(*window)) return false;
    }
    if (EmbeddedBrowser && IsWebAddress(EmbeddedBrowser->LocationURL())) {
      if (!QueueWindowLinks(*EmbeddedBrowser)) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool VelonixModule::QueueWindowLinks(BrowserWindow& window) {
  try {
    if (!IsWebAddress(window.LocationURL())) return true;
    const auto document = window.Document();
    if (!document) return false;
    const std::string page_base = TrimUrlQuery(document->url());

    const auto link_passes = [&](BrowserDocument& doc) {
      // Read the boxes now: a change on the Setting tab applies at once.
      if (!Settings.FollowRemoteLinks.load()) return QueueDocumentLinks(doc, "Local", page_base);
      if (Settings.FirstFollowLocalLinks.load()) {
        return QueueDocumentLinks(doc, "Local", page_base) && QueueDocumentLinks(doc, "Remote", page_base);
      }
      return QueueDocumentLinks(doc, "", page_base);
    };

    if (ExistItem(PageSnapshot, page_base) && !link_passes(*document)) return false;
    const long frames = document->FramesLength();
    for (long f = 0; f < frames; ++f) {
      const auto frame = document->FrameDocument(f);
      if (!frame) return false;
      // A frame's links are judged local or remote against the top page.
      if (ExistItem(PageSnapshot, TrimUrlQuery(frame->url())) && !link_passes(*frame)) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool VelonixModule::QueueDocumentLinks(BrowserDocument& document, const std::string& kind,
                                       const std::string& page_base) {
  try {
    const long links = document.LinksLength();
    const std::string page = TrimUrlQuery(document.url());
    const std::string page_host = GetUrlHostName(page_base, Errors);
    for (long i = 0; i < links; ++i) {
      const std::string link = TrimUrlQuery(document.Link(i));
      if (!CheckUrlCacheable(link)) continue;
      const bool same_host = GetUrlHostName(link, Errors) == page_host;
      if (kind.empty() || (kind == "Remote" && !same_host) || (kind == "Local" && same_host)) {
        InsertLink(link, page);
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool VelonixModule::IsLinked(const std::string& url) {
  try {
    CriticalLock lock(Critical);
    return IsLinkedBody(url);
  } catch (...) {
    ReportError("IsLinked");
    return false;
  }
}

bool VelonixModule::IsLinkedNested(const std::string& url) {
  try {
    return IsLinkedBody(url);
  } catch (...) {
    ReportError("IsLinked");
    return false;
  }
}

bool VelonixModule::IsLinkedBody(const std::string& url) { return LinkUrl.Exists(url); }

long VelonixModule::InsertLink(const std::string& url, const std::string& page) {
  try {
    CriticalLock lock(Critical);
    if (IsLinkedNested(url)) return -1;
    long index = LinkUrl.LowestFree();
    if (index < 0) {
      index = static_cast<long>(LinkUrl.Append(url));
    } else {
      LinkUrl.Set(static_cast<std::size_t>(index), url);
    }
    // The three lists move together.
    LinkState.resize(LinkUrl.size());
    LinkPage.resize(LinkUrl.size());
    LinkState[static_cast<std::size_t>(index)] = "Wait";
    LinkPage[static_cast<std::size_t>(index)] = page;
    return index;
  } catch (...) {
    ReportError("InsertLink");
    return -1;
  }
}

void VelonixModule::DeleteLink(long index) {
  try {
    CriticalLock lock(Critical);
    DeleteLinkBody(index);
  } catch (...) {
    ReportError("DeleteLink");
  }
}

void VelonixModule::DeleteLinkNested(long index) {
  try {
    DeleteLinkBody(index);
  } catch (...) {
    ReportError("DeleteLink");
  }
}

void VelonixModule::DeleteLinkBody(long index) {
  if (index < 0 || static_cast<std::size_t>(index) >= LinkUrl.size()) {
    throw std::out_of_range("Subscript out of range");
  }
  const auto i = static_cast<std::size_t>(index);
  LinkUrl.Set(i, std::string());
  if (i < LinkState.size()) LinkState[i].clear();
  if (i < LinkPage.size()) LinkPage[i].clear();
}

bool VelonixModule::StopPageIEThread() {
  try {
    CriticalLock lock(Critical);
    const int slots = std::min(ThreadCount.load(), kMaxSlots);
    for (const std::string& page : PrevPageSnapshot.entries()) {
      if (page.empty() || ExistItem(PageSnapshot, page)) continue;
      // The page has closed since the last accepted pass.
      for (int slot = 1; slot <= slots; ++slot) {
        if (SlotPage[static_cast<std::size_t>(slot)] == page) StopIEThread(slot);
      }
      for (std::size_t i = 0; i < LinkPage.size(); ++i) {
        if (LinkPage[i] == page) DeleteLinkNested(static_cast<long>(i));
      }
    }
    return true;
  } catch (...) {
    ReportError("StopPageIEThread");
    return false;
  }
}

bool VelonixModule::CheckCountLink() {
  try {
    CriticalLock lock(Critical);
    for (const std::string& url : LinkUrl.entries()) {
      if (!url.empty()) return true;
    }
    LinkUrl.Reset();
    LinkState.assign(1, std::string());
    LinkPage.assign(1, std::string());
    return false;
  } catch (...) {
    ReportError("CheckCountLink");
    return false;
  }
}

}  // namespace velonix
