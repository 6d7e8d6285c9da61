// The DevTools WebSocket connection against a real Chromium: answers, errors,
// calls that get no answer in time, messages over the limit, the wait for
// events and its wake.
#include "platform/devtools/cdp_connection.h"

#include <gtest/gtest.h>

#include <thread>

#include "browser_fixture.h"
#include "support/watchdog.h"

namespace velonix::testing {
namespace {

class CdpConnectionTest : public BrowserTest {
 protected:
  // Each call makes a separate connection to the page Chromium lists first. At least one page must
  // be open, because `front()` on an empty list is undefined.
  devtools::CdpConnection Open(devtools::CdpConnection::Options options = {}) {
    const std::string id = chromium->Pages().front().id;
    return devtools::CdpConnection({"127.0.0.1", chromium->port()}, "/devtools/page/" + id, options);
  }
};

// Hands back the whole answer of Runtime.evaluate, so callers find the value under
// ["result"]["value"]. With `returnByValue` it arrives as plain JSON rather than as a reference to
// an object in the page; `await` makes the browser hold its answer until the promise settles.
nlohmann::json Evaluate(devtools::CdpConnection& connection, const std::string& expression,
                        bool await = false, std::chrono::milliseconds timeout = 5s) {
  return connection.Call("Runtime.evaluate",
                         {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", await}}, {},
                         timeout);
}

TEST_F(CdpConnectionTest, CallsGetTheirOwnAnswersAndErrorAnswersThrow) {
  auto connection = Open();
  EXPECT_EQ(Evaluate(connection, "6 * 7")["result"]["value"], 42);
  // The failing command sits between two good ones, so the batch shows that an error stays in its
  // own slot and the third command is still answered. CallMany reports it through `error`, while
  // the single Call further down throws for the same method.
  std::vector<devtools::CdpCommand> batch(3);
  batch[0].method = "Runtime.evaluate";
  batch[0].params = {{"expression", "'first'"}, {"returnByValue", true}};
  batch[1].method = "No.suchMethod";
  batch[2].method = "Runtime.evaluate";
  batch[2].params = {{"expression", "'third'"}, {"returnByValue", true}};
  connection.CallMany(batch, 5s);
  ASSERT_TRUE(batch[0].result);
  EXPECT_EQ((*batch[0].result)["result"]["value"], "first");
  EXPECT_FALSE(batch[1].result);
  EXPECT_FALSE(batch[1].error.empty());
  ASSERT_TRUE(batch[2].result);
  EXPECT_EQ((*batch[2].result)["result"]["value"], "third");
  EXPECT_THROW(connection.Call("No.suchMethod"), PlatformError);
  EXPECT_FALSE(connection.Broken());
}

TEST_F(CdpConnectionTest, CallWithoutAnswerInTimeFailsAndTheConnectionGoesOn) {
  auto connection = Open();
  // Answered only after the call has given up: the late answer is dropped.
  EXPECT_THROW(Evaluate(connection, "new Promise(r => setTimeout(() => r('late'), 1500))", true, 300ms),
               PlatformError);
  EXPECT_FALSE(connection.Broken());
  EXPECT_EQ(Evaluate(connection, "'next'")["result"]["value"], "next");
  // The promise settles about 1500 ms after the first call began, and that call gave up at 300 ms.
  // Sleeping another 1500 ms reaches at least 1800 ms, so the late answer is due before the last
  // call, which must not take it for its own.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Evaluate(connection, "'after the late one'")["result"]["value"], "after the late one");
}

TEST_F(CdpConnectionTest, MessageOverTheLimitBreaksTheConnection) {
  devtools::CdpConnection::Options options;
  options.max_message = 1 << 20;
  auto connection = Open(options);
  // Only the length travels back, so this answer stays far below the limit of 1048576. The next
  // call returns the string itself, 2 << 20 = 2097152 characters, twice the limit.
  EXPECT_EQ(Evaluate(connection, "'x'.repeat(1000).length")["result"]["value"], 1000);
  EXPECT_THROW(Evaluate(connection, "'x'.repeat(2 << 20)"), PlatformError);
  EXPECT_TRUE(connection.Broken());
  // Breaking is permanent: even an expression with a tiny answer now throws.
  EXPECT_THROW(Evaluate(connection, "1"), PlatformError);
}

TEST_F(CdpConnectionTest, WaitForEventsEndsOnAnEventAWakeOrItsDeadline) {
  auto connection = Open();
  // The waits below that use `never` would block for an hour if a wake or an event got lost, so
  // the watchdog bounds the test at 30 s.
  Watchdog watchdog(30s, "a wait for events that nothing ended");
  const auto never = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(connection.WaitForEvents(std::chrono::steady_clock::now() + 50ms));
  // A wake from another thread while the owner sleeps.
  std::thread waker([&] {
    std::this_thread::sleep_for(200ms);
    connection.Wake();
  });
  // False means that no event is there; a wake ends the wait but does not count as one.
  EXPECT_FALSE(connection.WaitForEvents(never));
  waker.join();
  // One that came before the wait ends the next one.
  connection.Wake();
  EXPECT_FALSE(connection.WaitForEvents(never));
  // The page's execution context is reported once Runtime is enabled.
  connection.Call("Runtime.enable");
  // The event can arrive while Call is still waiting for its own answer, so the wait must also end
  // for events that are already queued.
  EXPECT_TRUE(connection.WaitForEvents(never));
  EXPECT_FALSE(connection.TakeEvents().empty());
  EXPECT_FALSE(connection.Broken());
}

TEST_F(CdpConnectionTest, PathsThatAreNotDevToolsPathsAreRefused) {
  EXPECT_EQ(devtools::DevToolsPathOf("ws://localhost:9222/devtools/browser/abc"), "/devtools/browser/abc");
  EXPECT_EQ(devtools::DevToolsPathOf("ws://192.0.2.1:80/devtools/page/X"), "/devtools/page/X");
  // In order: an empty string, a wrong scheme, no path, a path outside /devtools/, a climbing
  // "..", a space, and a line break that would start a new header line in the upgrade request.
  for (const std::string bad :
       {"", "http://127.0.0.1:9222/devtools/browser/a", "ws://127.0.0.1:9222", "ws://127.0.0.1:9222/other/a",
        "ws://h/devtools/../x", "ws://h/devtools/a b", "ws://h/devtools/a\r\nX: y"})
    EXPECT_THROW(devtools::DevToolsPathOf(bad), PlatformError) << bad;
  // The port does answer here, so it is the path that makes the constructor throw, not a missing
  // listener.
  EXPECT_THROW(devtools::CdpConnection({"127.0.0.1", chromium->port()}, "/json/list"), PlatformError);
}

}  // namespace
}  // namespace velonix::testing
