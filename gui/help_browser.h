// HelpBrowser: the Help tab's small web browser (IEWebBrowser).
//
// A QTextBrowser that shows one page at a time. Navigate(url) raises
// BeforeNavigate2(url) at once, then loads the page: http pages through the
// InternetApi given at construction, on a thread of its own so the main thread
// never waits; file:// pages from disk. The result comes back to the main
// thread, the page is shown and NavigateComplete2 is raised. A newer navigation
// supersedes an older one (the older result is dropped). Bodies are capped at
// kMaxBodyBytes. A page answered with an error status gets a title that starts
// with its status, e.g. "404 Not Found"; a server that cannot be reached gives
// the browser's own page "about:NavigationCanceled" (its LocationURL and
// LocationName), announced by BeforeNavigate2("about:NavigationCanceled").
// Links clicked in a page navigate the same way. Pages are shown as rich text
// only: no scripts, no images or other resources are fetched.
//
// It is also a BrowserWindow for the core's watch pass (Document's links are
// absolute, in document order; no frames; ParentHwnd is empty). Every method is
// main thread only. The internet layer is not owned and must outlive this.
#pragma once

#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser.h"
#include "platform/internet.h"

class QTextBrowser;
class QUrl;

namespace velonix {

class HelpBrowser : public QWidget, public BrowserWindow {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
  static constexpr const char* kNavigationCanceled = "about:NavigationCanceled";
  // LocationName of a local page that could not be opened.
  static constexpr const char* kCannotFindFile = "Cannot find file";

  // internet may be null: http pages then fail as unreachable.
  explicit HelpBrowser(InternetApi* internet, QWidget* parent = nullptr);
  ~HelpBrowser() override;

  void Navigate(const std::string& url);
  // What a click on a link of the shown page does (relative links are joined
  // to the page's address). Links from a web page to local files are refused.
  void FollowLink(const QUrl& link);

  // BrowserWindow
  std::string LocationURL() override { return location_url_; }
  std::string LocationName() override { return location_name_; }
  bool Busy() override { return pending_id_ != 0; }
  std::shared_ptr<BrowserDocument> Document() override;
  std::string ParentHwnd() override { return std::string(); }

  // The control's own Visible flag (not whether its window is on screen).
  [[nodiscard]] bool Visible() const { return !isHidden(); }

  // Plain properties kept for the owner (the IWebBrowser2 puts DisplayTab makes).
  bool Silent = false;
  bool Offline = false;
  bool AddressBar = false;
  bool MenuBar = false;
  bool StatusBar = false;
  bool TheaterMode = false;
  bool RegisterAsBrowser = false;
  bool RegisterAsDropTarget = false;

  [[nodiscard]] QTextBrowser* View() const { return view_; }
  // The page's text as shown (for tests and the curious).
  [[nodiscard]] QString PlainText() const;

 signals:
  void BeforeNavigate2(QString url);
  void NavigateComplete2();

 private:
  struct Loaded;
  struct Job;

  void StartHttp(std::uint64_t id, const std::string& url);
  void Post(std::uint64_t id, std::shared_ptr<Loaded> page);
  void Finish(std::uint64_t id, const std::shared_ptr<Loaded>& page);
  void ShowPage(const Loaded& page);
  void ReapJobs(bool all);

  InternetApi* internet_;
  InternetHandleValue internet_handle_ = 0;
  QTextBrowser* view_;
  std::string location_url_;
  std::string location_name_;
  std::vector<std::string> links_;
  std::uint64_t next_id_ = 1;
  std::uint64_t pending_id_ = 0;
  std::vector<std::unique_ptr<Job>> jobs_;
};

}  // namespace velonix
