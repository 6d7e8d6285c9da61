// A link queue in the state a few dispatch passes leave, made through the
// queue's own operations.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "harvest/link_queue.h"

namespace velonix::testing {

// Hands the entries `loading` picks to workers and leaves the others waiting
// where they stand: every waiting entry is taken in index order, and those not
// picked are finished and queued again, each into its own entry (the lowest
// free one by then). Expects no free entry below the queue's links.
inline void HandOutLinks(LinkQueue& queue, const std::function<bool(long index)>& loading) {
  std::vector<QueuedLink> taken;
  while (auto link = queue.TakeNextLink()) taken.push_back(*link);
  for (const QueuedLink& link : taken) {
    if (loading(link.index)) continue;
    ASSERT_TRUE(queue.RetireLink(link.url)) << link.url;
    ASSERT_EQ(queue.InsertLink(link.url, link.page), link.index) << link.url;
  }
}

}  // namespace velonix::testing
