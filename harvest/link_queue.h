// LinkQueue: the links found on the open pages, waiting for a worker
// (LinkState kLinkWait) or being loaded (kLinkLoad), with the page each came
// from and, for a frame's, the scope of the pages it is framed in. The lists
// LinkUrl, LinkState, LinkPage and LinkAbove move together and only through
// the operations below; a free entry is empty in all of them, and a link
// stands in one entry at most.
//
// Threads: every table is GUARDED_BY the engine lock. The public procedures
// take it; their "...Locked" twins run under a lock their caller holds (a pass
// that spans parts). The readers hand out copies, so nothing outside reads a
// list while another thread changes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harvest/link_states.h"
#include "harvest/string_list.h"
#include "platform/critical_section.h"
#include "platform/error_sink.h"
#include "platform/net_address.h"
#include "platform/thread_annotations.h"

namespace velonix {

// A link handed to a worker: its entry, its URL, the page it was found on
// and, when that page is a frame, the most restrictive scope of the pages
// above it (the top page and any frames between); nullopt for a top page.
struct QueuedLink {
  long index = -1;
  std::string url;
  std::string page;
  std::optional<AddressScope> above;
};

class LinkQueue {
 public:
  LinkQueue(CriticalSection& critical, ErrorSink* const& errors) : critical_(critical), errors_(errors) {}

  // --- the procedures with an error box of their own --------------------------
  bool IsLinked(const std::string& url) EXCLUDES(critical_);
  // Queues url as waiting, found on page (framed under pages of scope
  // `above`, if a frame), in the lowest free entry; -1 when it is queued already.
  long InsertLink(const std::string& url, const std::string& page,
                  std::optional<AddressScope> above = std::nullopt) EXCLUDES(critical_);
  void DeleteLink(long index) EXCLUDES(critical_);
  // False (and the lists back to one free entry) when no link is queued.
  bool CheckCountLink() EXCLUDES(critical_);

  bool IsLinkedLocked(const std::string& url) REQUIRES(critical_);
  void DeleteLinkLocked(long index) REQUIRES(critical_);

  // --- the dispatch pass's and the queue pass's steps --------------------------
  // These report nothing: what they can throw (allocation) reaches the
  // caller's own handler.

  // The lowest waiting entry that has a URL turns to loading; none when no
  // link waits.
  std::optional<QueuedLink> TakeNextLink() EXCLUDES(critical_);
  std::optional<QueuedLink> TakeNextLinkLocked() REQUIRES(critical_);
  // A worker has finished url: its loading entry is emptied. False when no
  // loading entry holds it (the entry went with its page, or never was).
  bool RetireLink(const std::string& url) EXCLUDES(critical_);
  bool RetireLinkLocked(const std::string& url) REQUIRES(critical_);
  // The page has closed: every entry found on it goes, waiting or loading (the
  // slots loading them are stopped by their owner).
  void DropPageLinksLocked(const std::string& page) REQUIRES(critical_);
  // Back to one free entry, as at start-up.
  void Clear() EXCLUDES(critical_);

  // --- readers: copies made under the lock ------------------------------------
  // The URLs of the waiting entries among indexes 0..last, in index order.
  std::vector<std::string> WaitingUrls(std::size_t last) const EXCLUDES(critical_);
  // How many entries wait for a slot.
  std::size_t WaitingCount() const EXCLUDES(critical_);
  // How many entries hold a link, waiting or loading.
  std::size_t LinkCount() const EXCLUDES(critical_);
  // The three lists entry by entry, free entries included.
  std::vector<std::string> LinkUrls() const EXCLUDES(critical_);
  std::vector<std::string> LinkStates() const EXCLUDES(critical_);
  std::vector<std::string> LinkPages() const EXCLUDES(critical_);

  // For a pass that took the engine lock itself: tells the analysis (and
  // checks) that it is this part's lock.
  void AssertLockHeld() const ASSERT_CAPABILITY(critical_) { critical_.AssertHeld(); }

 private:
  // Runs body; a fault shows the box "Error '...' in <label> function", and
  // the caller returns what its result held then.
  template <typename Body>
  void Reported(std::string_view label, Body&& body) REQUIRES(critical_);
  void EmptyEntry(std::size_t i) REQUIRES(critical_);
  void ResetLists() REQUIRES(critical_);
  void ReportError(std::string_view label) { ReportErrorTo(errors_, label); }

  CriticalSection& critical_;
  ErrorSink* const& errors_;

  // Protected by critical_; always of one length.
  StringList LinkUrl GUARDED_BY(critical_);
  std::vector<std::string> LinkState GUARDED_BY(critical_){std::string()};
  std::vector<std::string> LinkPage GUARDED_BY(critical_){std::string()};
  std::vector<std::optional<AddressScope>> LinkAbove GUARDED_BY(critical_){std::nullopt};
};

}  // namespace velonix
