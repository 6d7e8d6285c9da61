// LinkQueue: the links found on the open pages, waiting for a worker
// (LinkState "Wait") or being loaded ("Load"), with the page each came from.
// The three lists move together; a free entry is empty in all three.
//
// Threads: every table is GUARDED_BY the engine lock. The public procedures
// take it; their "...Locked" twins run under a lock their caller holds.
#pragma once

#include <string>
#include <vector>

#include "harvest/string_list.h"
#include "platform/critical_section.h"
#include "platform/error_sink.h"
#include "platform/thread_annotations.h"

namespace velonix {

class LinkQueue {
 public:
  LinkQueue(CriticalSection& critical, ErrorSink* const& errors) : critical_(critical), errors_(errors) {}

  StringList LinkUrl GUARDED_BY(critical_);
  std::vector<std::string> LinkState GUARDED_BY(critical_){std::string()};
  std::vector<std::string> LinkPage GUARDED_BY(critical_){std::string()};

  bool IsLinked(const std::string& url) EXCLUDES(critical_);
  long InsertLink(const std::string& url, const std::string& page) EXCLUDES(critical_);
  void DeleteLink(long index) EXCLUDES(critical_);
  // False (and the lists back to one free entry) when no link is queued.
  bool CheckCountLink() EXCLUDES(critical_);

  bool IsLinkedLocked(const std::string& url) REQUIRES(critical_);
  void DeleteLinkLocked(long index) REQUIRES(critical_);

  // For a pass that took the engine lock itself: tells the analysis (and
  // checks) that it is this part's lock.
  void AssertLockHeld() const ASSERT_CAPABILITY(critical_) { critical_.AssertHeld(); }

 private:
  bool IsLinkedBody(const std::string& url) REQUIRES(critical_);
  void DeleteLinkBody(long index) REQUIRES(critical_);
  void ReportError(std::string_view label) { ReportErrorTo(errors_, label); }

  CriticalSection& critical_;
  ErrorSink* const& errors_;
};

}  // namespace velonix
