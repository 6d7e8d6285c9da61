#include "harvest/link_queue.h"

#include <algorithm>
#include <stdexcept>

namespace velonix {

template <typename Body>
void LinkQueue::Reported(std::string_view label, Body&& body) {
  try {
    body();
  } catch (...) {
    ReportError(label);
  }
}

void LinkQueue::EmptyEntry(std::size_t i) {
  LinkUrl.Set(i, std::string());
  if (i < LinkState.size()) LinkState[i].clear();
  if (i < LinkPage.size()) LinkPage[i].clear();
  if (i < LinkAbove.size()) LinkAbove[i].reset();
}

void LinkQueue::ResetLists() {
  LinkUrl.Reset();
  LinkState.assign(1, std::string());
  LinkPage.assign(1, std::string());
  LinkAbove.assign(1, std::nullopt);
}

bool LinkQueue::IsLinked(const std::string& url) {
  CriticalLock lock(critical_);
  return IsLinkedLocked(url);
}

bool LinkQueue::IsLinkedLocked(const std::string& url) {
  bool linked = false;
  Reported("IsLinked", [&]() REQUIRES(critical_) { linked = LinkUrl.Exists(url); });
  return linked;
}

long LinkQueue::InsertLink(const std::string& url, const std::string& page,
                           std::optional<AddressScope> above) {
  CriticalLock lock(critical_);
  long inserted = -1;
  Reported("InsertLink", [&]() REQUIRES(critical_) {
    if (IsLinkedLocked(url)) return;
    long index = LinkUrl.LowestFree();
    if (index < 0) {
      index = static_cast<long>(LinkUrl.Append(url));
    } else {
      LinkUrl.Set(static_cast<std::size_t>(index), url);
    }
    // The lists move together.
    LinkState.resize(LinkUrl.size());
    LinkPage.resize(LinkUrl.size());
    LinkAbove.resize(LinkUrl.size());
    LinkState[static_cast<std::size_t>(index)] = kLinkWait;
    LinkPage[static_cast<std::size_t>(index)] = page;
    LinkAbove[static_cast<std::size_t>(index)] = above;
    inserted = index;
  });
  return inserted;
}

void LinkQueue::DeleteLink(long index) {
  CriticalLock lock(critical_);
  DeleteLinkLocked(index);
}

void LinkQueue::DeleteLinkLocked(long index) {
  Reported("DeleteLink", [&]() REQUIRES(critical_) {
    if (index < 0 || static_cast<std::size_t>(index) >= LinkUrl.size()) {
      throw std::out_of_range("Subscript out of range");
    }
    EmptyEntry(static_cast<std::size_t>(index));
  });
}

bool LinkQueue::CheckCountLink() {
  CriticalLock lock(critical_);
  bool queued = false;
  Reported("CheckCountLink", [&]() REQUIRES(critical_) {
    for (const std::string& url : LinkUrl.entries()) {
      if (!url.empty()) {
        queued = true;
        return;
      }
    }
    ResetLists();
  });
  return queued;
}

std::optional<QueuedLink> LinkQueue::TakeNextLink() {
  CriticalLock lock(critical_);
  return TakeNextLinkLocked();
}

std::optional<QueuedLink> LinkQueue::TakeNextLinkLocked() {
  for (std::size_t k = 0; k < LinkUrl.size(); ++k) {
    if (LinkState[k] == kLinkWait && !LinkUrl[k].empty()) {
      LinkState[k] = kLinkLoad;
      return QueuedLink{static_cast<long>(k), LinkUrl[k], LinkPage[k], LinkAbove[k]};
    }
  }
  return std::nullopt;
}

bool LinkQueue::RetireLink(const std::string& url) {
  CriticalLock lock(critical_);
  return RetireLinkLocked(url);
}

bool LinkQueue::RetireLinkLocked(const std::string& url) {
  if (url.empty()) return false;
  for (std::size_t k = 0; k < LinkUrl.size(); ++k) {
    if (LinkState[k] == kLinkLoad && LinkUrl[k] == url) {
      EmptyEntry(k);
      return true;
    }
  }
  return false;
}

void LinkQueue::DropPageLinksLocked(const std::string& page) {
  for (std::size_t i = 0; i < LinkPage.size(); ++i) {
    if (LinkPage[i] == page) DeleteLinkLocked(static_cast<long>(i));
  }
}

void LinkQueue::Clear() {
  CriticalLock lock(critical_);
  ResetLists();
}

std::vector<std::string> LinkQueue::WaitingUrls(std::size_t last) const {
  CriticalLock lock(critical_);
  std::vector<std::string> waiting;
  for (std::size_t i = 0; i <= last && i < LinkUrl.size(); ++i) {
    if (LinkState[i] == kLinkWait) waiting.push_back(LinkUrl[i]);
  }
  return waiting;
}

std::size_t LinkQueue::WaitingCount() const {
  CriticalLock lock(critical_);
  return static_cast<std::size_t>(std::count(LinkState.begin(), LinkState.end(), kLinkWait));
}

std::size_t LinkQueue::LinkCount() const {
  CriticalLock lock(critical_);
  std::size_t count = 0;
  for (const std::string& url : LinkUrl.entries()) count += url.empty() ? 0 : 1;
  return count;
}

std::vector<std::string> LinkQueue::LinkUrls() const {
  CriticalLock lock(critical_);
  return LinkUrl.entries();
}

std::vector<std::string> LinkQueue::LinkStates() const {
  CriticalLock lock(critical_);
  return LinkState;
}

std::vector<std::string> LinkQueue::LinkPages() const {
  CriticalLock lock(critical_);
  return LinkPage;
}

}  // namespace velonix
