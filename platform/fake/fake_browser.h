// An in-memory browser for tests: a ShellWindows collection whose windows,
// documents, frames and links a test builds and changes at will.
//
// Every object answers the calls of platform/browser.h from plain public
// fields, which a test may edit between (or, through a hook, during) passes:
//
//   FakeBrowserWindows browser;
//   auto w = browser.AddWindow("http://srv/index.htm", "Index", {"http://srv/a.htm"});
//   w->Doc->AddFrame("http://srv/menu.htm", {"http://srv/b.gif"});
//   w->IsBusy = true;
//   w->Faults.FailOn("Document");             // the next Document() throws
//   w->Doc->Frames[0]->Faults.FailOn("url");  // a frame that may not be read
//   browser.RemoveWindow(w);                  // closed: w's calls throw from now on
//
// Faults: each object has a FakeFaults with the names of its calls (the method
// names of platform/browser.h: "url", "LinksLength", "Link", "FramesLength",
// "FrameDocument", "LocationURL", "LocationName", "Busy", "Document",
// "ParentHwnd", "Count", "Item", "SetWindowPosition"). A failing call throws
// PlatformError, as the real layer does when a window closes mid-read.
// Item(i) with i out of range throws too (a window closed between Count and
// Item). FakeFaults counts the calls made, and OnCall runs before each one, so
// a test can change the browser in the middle of a pass.
//
// Not thread-safe: like the real layer, it is called on the main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/browser.h"

namespace velonix {

class FakeFaults {
 public:
  // The call `call` throws PlatformError once `after` more calls of it have
  // succeeded, and every time from then on until Heal.
  void FailOn(const std::string& call, long after = 0);
  void Heal(const std::string& call);
  void HealAll();
  // Number of calls of that name made so far (failed ones included).
  [[nodiscard]] long Calls(const std::string& call) const;

  // Runs before every call on the owning object, with the call's name.
  std::function<void(const std::string& call)> OnCall;

  // Used by the fakes: counts the call, runs OnCall, throws if it must fail.
  void Enter(const std::string& call, const std::string& what);

 private:
  std::map<std::string, long> fail_after_;  // calls that still succeed
  std::map<std::string, long> calls_;
};

class FakeDocument : public BrowserDocument {
 public:
  explicit FakeDocument(std::string url = std::string(), std::vector<std::string> links = {});

  std::string Url;                                    // url()
  std::vector<std::string> Links;                     // Link(i), full addresses
  std::vector<std::shared_ptr<FakeDocument>> Frames;  // FrameDocument(f)
  bool Closed = false;                                // every call throws
  FakeFaults Faults;

  // Appends a frame with its own document and returns it.
  std::shared_ptr<FakeDocument> AddFrame(std::string url, std::vector<std::string> links = {});

  std::string url() override;
  long LinksLength() override;
  std::string Link(long i) override;
  long FramesLength() override;
  std::shared_ptr<BrowserDocument> FrameDocument(long f) override;

 private:
  void Enter(const std::string& call);
};

class FakeWindow : public BrowserWindow {
 public:
  FakeWindow(std::string location_url, std::string title, std::string hwnd);
  // A window outside any collection (such as the Help tab's embedded browser,
  // VelonixModule::EmbeddedBrowser), its document at the same address.
  static std::shared_ptr<FakeWindow> Create(const std::string& url, const std::string& title,
                                            std::vector<std::string> links = {},
                                            const std::string& hwnd = "embedded");

  std::string Url;                    // LocationURL()
  std::string Title;                  // LocationName()
  bool IsBusy = false;                // Busy()
  std::shared_ptr<FakeDocument> Doc;  // Document(); null: Document() throws
  std::string Hwnd;                   // ParentHwnd()
  bool Closed = false;                // every call throws
  FakeFaults Faults;

  std::string LocationURL() override;
  std::string LocationName() override;
  bool Busy() override;
  std::shared_ptr<BrowserDocument> Document() override;
  std::string ParentHwnd() override;

 private:
  void Enter(const std::string& call);
};

class FakeBrowserWindows : public BrowserWindows {
 public:
  // A window showing `url` with title `title`, its document at the same
  // address holding `links`; handle "hwnd-1", "hwnd-2", ... in order of
  // creation. Appended at the end of the collection.
  std::shared_ptr<FakeWindow> AddWindow(const std::string& url, const std::string& title,
                                        std::vector<std::string> links = {});
  // Takes the window out of the collection and closes it (its calls, and its
  // documents' calls, throw from then on).
  void RemoveWindow(const std::shared_ptr<FakeWindow>& window);
  // Moves the window at index `from` to index `to` of the collection.
  void MoveWindow(std::size_t from, std::size_t to);

  std::vector<std::shared_ptr<FakeWindow>> Windows;  // the collection, in order
  std::vector<std::string> SetWindowPositionLog;     // handles brought forward
  FakeFaults Faults;                                 // "Count", "Item", "SetWindowPosition"
  // The user's input reached `url` on `page`: the next pointer link.
  void PointAt(const std::string& url, const std::string& page);
  PointerLink Pointer;  // what LatestPointerLink answers

  long Count() override;
  std::shared_ptr<BrowserWindow> Item(long i) override;
  void SetWindowPosition(const std::string& hwnd) override;
  PointerLink LatestPointerLink() override { return Pointer; }

 private:
  long next_hwnd_ = 1;
};

}  // namespace velonix
