/*
 * Answers browser calls from fields a test edits, with faults injected on the way. A call on a
 * document or window first goes through its private Enter, which refuses a closed object and then
 * lets FakeFaults count the call, run the hook and perhaps throw. Only after that are the fields
 * read, so a hook's changes show in the answer of the very call that ran it. The collection has no
 * closed state and goes to its FakeFaults directly.
 */
#include "platform/fake/fake_browser.h"

#include <algorithm>

#include "platform/platform_error.h"

namespace velonix {

void FakeFaults::FailOn(const std::string& call, long after) { fail_after_[call] = after; }

void FakeFaults::Heal(const std::string& call) { fail_after_.erase(call); }

void FakeFaults::HealAll() { fail_after_.clear(); }

long FakeFaults::Calls(const std::string& call) const {
  const auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

void FakeFaults::Enter(const std::string& call, const std::string& what) {
  ++calls_[call];
  // Runs before the fault is looked up, so the hook can still set or heal a fault for this very
  // call.
  if (OnCall) OnCall(call);
  const auto it = fail_after_.find(call);
  if (it == fail_after_.end()) return;
  // With FailOn("Link", 2) the first two calls count this down to 0 and succeed; the third and
  // later ones throw, since 0 stays in the map.
  if (it->second > 0) {
    --it->second;
    return;
  }
  throw PlatformError(call + " failed on " + what);
}

FakeDocument::FakeDocument(std::string url, std::vector<std::string> links)
    : Url(std::move(url)), Links(std::move(links)) {}

std::shared_ptr<FakeDocument> FakeDocument::AddFrame(std::string url, std::vector<std::string> links) {
  Frames.push_back(std::make_shared<FakeDocument>(std::move(url), std::move(links)));
  return Frames.back();
}

void FakeDocument::Enter(const std::string& call) {
  // Checked before Faults.Enter: calls on a closed document are neither counted nor passed to the
  // hook. If the hook itself closes the document, the current call still answers and the next one
  // throws.
  if (Closed) throw PlatformError("the document of " + Url + " is gone");
  Faults.Enter(call, "document " + Url);
}

std::string FakeDocument::url() {
  Enter("url");
  return Url;
}

long FakeDocument::LinksLength() {
  Enter("LinksLength");
  return static_cast<long>(Links.size());
}

std::string FakeDocument::Link(long i) {
  Enter("Link");
  // The range is checked after Enter because the hook may have shortened Links since the caller
  // asked for the length.
  if (i < 0 || static_cast<std::size_t>(i) >= Links.size())
    throw PlatformError("no link " + std::to_string(i));
  return Links[static_cast<std::size_t>(i)];
}

long FakeDocument::FramesLength() {
  Enter("FramesLength");
  return static_cast<long>(Frames.size());
}

std::shared_ptr<BrowserDocument> FakeDocument::FrameDocument(long f) {
  Enter("FrameDocument");
  // A null entry still counts in FramesLength but throws here, like a frame that cannot be had.
  if (f < 0 || static_cast<std::size_t>(f) >= Frames.size() || !Frames[static_cast<std::size_t>(f)]) {
    throw PlatformError("no frame " + std::to_string(f));
  }
  return Frames[static_cast<std::size_t>(f)];
}

FakeWindow::FakeWindow(std::string location_url, std::string title, std::string hwnd)
    : Url(std::move(location_url)), Title(std::move(title)), Hwnd(std::move(hwnd)) {}

std::shared_ptr<FakeWindow> FakeWindow::Create(const std::string& url, const std::string& title,
                                               std::vector<std::string> links, const std::string& hwnd) {
  auto window = std::make_shared<FakeWindow>(url, title, hwnd);
  window->Doc = std::make_shared<FakeDocument>(url, std::move(links));
  return window;
}

void FakeWindow::Enter(const std::string& call) {
  if (Closed) throw PlatformError("the window " + Hwnd + " is closed");
  Faults.Enter(call, "window " + Hwnd);
}

std::string FakeWindow::LocationURL() {
  Enter("LocationURL");
  return Url;
}

std::string FakeWindow::LocationName() {
  Enter("LocationName");
  return Title;
}

bool FakeWindow::Busy() {
  Enter("Busy");
  return IsBusy;
}

std::shared_ptr<BrowserDocument> FakeWindow::Document() {
  Enter("Document");
  if (!Doc) throw PlatformError("the window " + Hwnd + " has no document");
  return Doc;
}

std::string FakeWindow::ParentHwnd() {
  Enter("ParentHwnd");
  return Hwnd;
}

std::shared_ptr<FakeWindow> FakeBrowserWindows::AddWindow(const std::string& url, const std::string& title,
                                                          std::vector<std::string> links) {
  auto window = FakeWindow::Create(url, title, std::move(links), "hwnd-" + std::to_string(next_hwnd_++));
  Windows.push_back(window);
  return window;
}

namespace {

// Marks the whole frame tree, since a caller may still hold a frame's document after its window
// has gone. The frames stay attached, so the tree can still be inspected.
void CloseDocument(const std::shared_ptr<FakeDocument>& doc) {
  if (!doc) return;
  doc->Closed = true;
  for (const auto& frame : doc->Frames) CloseDocument(frame);
}

}  // namespace

void FakeBrowserWindows::RemoveWindow(const std::shared_ptr<FakeWindow>& window) {
  // Comparison is by pointer, and every entry for this window goes. A window outside the
  // collection is closed all the same.
  Windows.erase(std::remove(Windows.begin(), Windows.end(), window), Windows.end());
  if (!window) return;
  window->Closed = true;
  CloseDocument(window->Doc);
}

void FakeBrowserWindows::MoveWindow(std::size_t from, std::size_t to) {
  // at() throws std::out_of_range for a bad `from` before anything has changed.
  auto window = Windows.at(from);
  Windows.erase(Windows.begin() + static_cast<std::ptrdiff_t>(from));
  // `to` counts after the removal and is cut to the end: moving 0 to 2 in A, B, C gives B, C, A,
  // and so does moving 0 to 9.
  Windows.insert(Windows.begin() + static_cast<std::ptrdiff_t>(std::min(to, Windows.size())), window);
}

long FakeBrowserWindows::Count() {
  Faults.Enter("Count", "the window collection");
  return static_cast<long>(Windows.size());
}

std::shared_ptr<BrowserWindow> FakeBrowserWindows::Item(long i) {
  Faults.Enter("Item", "the window collection");
  if (i < 0 || static_cast<std::size_t>(i) >= Windows.size()) {
    throw PlatformError("no window " + std::to_string(i));
  }
  return Windows[static_cast<std::size_t>(i)];
}

void FakeBrowserWindows::SetWindowPosition(const std::string& hwnd) {
  Faults.Enter("SetWindowPosition", "the window collection");
  SetWindowPositionLog.push_back(hwnd);
}

void FakeBrowserWindows::PointAt(const std::string& url, const std::string& page) {
  Pointer.url = url;
  Pointer.page = page;
  // Goes up even for the same link, so pointing at it twice can be told from pointing once.
  ++Pointer.serial;
}

}  // namespace velonix
