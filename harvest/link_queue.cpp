#include "harvest/link_queue.h"

#include <algorithm>
#include <stdexcept>

namespace velonix {

bool LinkQueue::IsLinked(const std::string& url) {
  try {
    CriticalLock lock(critical_);
    return IsLinkedBody(url);
  } catch (...) {
    ReportError("IsLinked");
    return false;
  }
}

bool LinkQueue::IsLinkedLocked(const std::string& url) {
  try {
    return IsLinkedBody(url);
  } catch (...) {
    ReportError("IsLinked");
    return false;
  }
}

bool LinkQueue::IsLinkedBody(const std::string& url) { return LinkUrl.Exists(url); }

long LinkQueue::InsertLink(const std::string& url, const std::string& page) {
  try {
    CriticalLock lock(critical_);
    if (IsLinkedLocked(url)) return -1;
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

void LinkQueue::DeleteLink(long index) {
  try {
    CriticalLock lock(critical_);
    DeleteLinkBody(index);
  } catch (...) {
    ReportError("DeleteLink");
  }
}

void LinkQueue::DeleteLinkLocked(long index) {
  try {
    DeleteLinkBody(index);
  } catch (...) {
    ReportError("DeleteLink");
  }
}

void LinkQueue::DeleteLinkBody(long index) {
  if (index < 0 || static_cast<std::size_t>(index) >= LinkUrl.size()) {
    throw std::out_of_range("Subscript out of range");
  }
  const auto i = static_cast<std::size_t>(index);
  LinkUrl.Set(i, std::string());
  if (i < LinkState.size()) LinkState[i].clear();
  if (i < LinkPage.size()) LinkPage[i].clear();
}

bool LinkQueue::CheckCountLink() {
  try {
    CriticalLock lock(critical_);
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
