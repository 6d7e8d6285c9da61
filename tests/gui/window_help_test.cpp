/*
 * Checks the Help tab against a web server on the loopback address, and the rules by which help
 * addresses are chosen. Make() builds the tab on a base address and a temporary program folder; a
 * test then starts a navigation, runs the Qt event loop until enough pages have completed, and
 * looks at the address, the title and the events recorded. When the tab's own help or news page
 * fails, it goes on to the local readme, so those tests wait for two completions. The later tests
 * need no tab: they work on the environment, a settings file and the program's own pages.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gui/help_browser.h"
#include "gui/help_tab.h"
#include "gui/window_qt_app.h"
#include "platform/error_sink.h"
#include "platform/http/beast_internet.h"
#include "support/origin_server.h"

namespace velonix {
namespace {

using testing::EnsureQtApp;
using testing::OriginResponse;
using testing::OriginServer;
using testing::PumpUntil;

OriginResponse Html(const std::string& body, int status = 200, const std::string& reason = "OK") {
  OriginResponse r;
  r.status = status;
  r.reason = reason;
  r.headers = {{"Content-Type", "text/html"}};
  r.body = body;
  return r;
}

// A loopback port with nothing listening on it.
std::uint16_t ClosedPort() {
  // Binds a socket without listening, notes the port the system gave it and closes it again. A
  // connection to that port is then refused at once, with no time-out to wait for.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

BeastInternetOptions Direct() {
  BeastInternetOptions options;
  options.proxy = std::string();  // never through a proxy from the environment
  options.no_proxy = std::string();
  options.connect_timeout = std::chrono::milliseconds(5000);
  options.read_timeout = std::chrono::milliseconds(10000);
  return options;
}

// The Help tab on a loopback help site, with the program folder in a temporary
// folder holding its own readme.
class HelpTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    ASSERT_TRUE(folder_.isValid());
    QFile readme(folder_.filePath(QStringLiteral("readme.htm")));
    ASSERT_TRUE(readme.open(QIODevice::WriteOnly));
    readme.write("<html><head><title>Velonix readme</title></head><body><p>Local page.</p></body></html>");
    readme.close();
  }

  // Builds the tab and then connects the recorders, so it has to come before the navigation a test
  // wants to watch. before_ keeps the announced addresses in order; completed_ counts the pages
  // that ended. Neither is cleared between navigations.
  void Make(const std::string& base) {
    tab_ = std::make_unique<HelpTab>(&internet_, MakeHelpAddresses(base, folder_.path().toStdString() + "/"));
    tab_->SetErrorSink(&errors_);
    HelpTab::Hooks hooks;
    hooks.DisplayVelonix = [this] { ++display_velonix_; };
    hooks.SelectHelpTab = [this] { ++select_help_; };
    tab_->SetHooks(hooks);
    QObject::connect(tab_->IEWebBrowser, &HelpBrowser::BeforeNavigate2,
                     [this](const QString& url) { before_.push_back(url.toStdString()); });
    QObject::connect(tab_->IEWebBrowser, &HelpBrowser::NavigateComplete2, [this] { ++completed_; });
  }

  // Waits until `count` navigations completed and the browser is idle.
  bool WaitCompleted(int count) {
    // count is the total since the tab was made, not the number of further pages. The Busy() test
    // is needed as well: a failed page can complete and lead straight on to the readme, and the
    // tab is not settled until that load has ended too.
    return PumpUntil([&] { return completed_ >= count && !tab_->IEWebBrowser->Busy(); });
  }

  std::string Readme() const { return tab_->Addresses().LocalReadmeUrl; }

  OriginServer origin_;
  BeastInternet internet_{nullptr, Direct()};
  QTemporaryDir folder_;
  CapturingErrorSink errors_;
  // Holds pointers to internet_ and errors_, which are declared earlier and so are destroyed after
  // it.
  std::unique_ptr<HelpTab> tab_;
  std::vector<std::string> before_;
  int completed_ = 0;
  int display_velonix_ = 0;
  int select_help_ = 0;
};

TEST_F(HelpTabTest, PleaseWaitShowsUntilTheFirstPageHasLoaded) {
  origin_.Route("/help/help.htm",
                Html("<html><head><title>Velonix help</title></head><body>Hi</body></html>"));
  Make(origin_.Url("/help/"));
  EXPECT_EQ(tab_->PleaseWait->text(), "Page download, please wait ...");
  EXPECT_EQ(tab_->PleaseWait->font().family(), "Bookman Old Style");
  EXPECT_EQ(tab_->PleaseWait->font().pointSize(), 12);
  EXPECT_TRUE(tab_->PleaseWait->font().italic());
  EXPECT_EQ(tab_->PleaseWait->geometry(), QRect(4, 110, 473, 27));
  EXPECT_EQ(tab_->IEWebBrowser->geometry(), QRect(4, 26, 473, 207));
  EXPECT_FALSE(tab_->IEWebBrowser->Visible());
  EXPECT_EQ(tab_->HelpPageUrl, origin_.Url("/help/help.htm"));

  tab_->DisplayWebPage(tab_->Addresses().RemoteHelpUrl);
  EXPECT_EQ(display_velonix_, 1);
  EXPECT_EQ(select_help_, 1);
  // The page comes from another thread; the main thread is not held up.
  EXPECT_TRUE(tab_->IEWebBrowser->Busy());
  // The browser stays hidden until its first page completes, which leaves the waiting text in
  // view.
  EXPECT_FALSE(tab_->IEWebBrowser->Visible());
  ASSERT_TRUE(WaitCompleted(1));
  EXPECT_TRUE(tab_->IEWebBrowser->Visible());
  EXPECT_EQ(tab_->IEWebBrowser->LocationURL(), origin_.Url("/help/help.htm"));
  EXPECT_EQ(tab_->IEWebBrowser->LocationName(), "Velonix help");
  EXPECT_TRUE(tab_->IEWebBrowser->Silent);
  EXPECT_FALSE(tab_->IEWebBrowser->Offline || tab_->IEWebBrowser->AddressBar || tab_->IEWebBrowser->MenuBar ||
               tab_->IEWebBrowser->StatusBar || tab_->IEWebBrowser->TheaterMode ||
               tab_->IEWebBrowser->RegisterAsBrowser || tab_->IEWebBrowser->RegisterAsDropTarget);
  EXPECT_EQ(tab_->LastHelpRequest, origin_.Url("/help/help.htm"));
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(HelpTabTest, RemoteHelpAnswered404FallsBackToTheLocalReadme) {
  Make(origin_.Url("/help/"));
  tab_->DisplayWebPage(tab_->Addresses().RemoteHelpUrl);
  // Two completions: the 404 answer for help.htm, then the readme that the tab opens in its place.
  // before_ below shows the same order.
  ASSERT_TRUE(WaitCompleted(2));
  EXPECT_EQ(tab_->IEWebBrowser->LocationURL(), Readme());
  EXPECT_EQ(tab_->IEWebBrowser->LocationName(), "Velonix readme");
  EXPECT_EQ(before_, (std::vector<std::string>{origin_.Url("/help/help.htm"), Readme()}));
  EXPECT_EQ(tab_->LastHelpRequest, Readme());
  EXPECT_TRUE(tab_->IEWebBrowser->Visible());
  EXPECT_EQ(origin_.Hits("/help/help.htm"), 1u);
  EXPECT_EQ(completed_, 2);
}

TEST_F(HelpTabTest, NewsWithAQueryOrHelpWithAFragmentIsComparedWithoutIt) {
  Make(origin_.Url("/help/"));
  // None of the three addresses has a route, so all fail. The part from # or ? on is ignored when
  // the tab decides whether the failed page was one of its own, so help.htm#settings falls back
  // just as help.htm does.
  for (const std::string& url :
       {tab_->Addresses().RemoteHelpUrl + "#settings", tab_->Addresses().RemoteNewsUrl + "?lang=en",
        tab_->Addresses().RemoteNewsUrl}) {
    SCOPED_TRACE(url);
    const int before = completed_;
    tab_->DisplayWebPage(url);
    // Each turn adds two completions, the failed page and the readme, so the total goes 2, 4, 6.
    ASSERT_TRUE(WaitCompleted(before + 2));
    EXPECT_EQ(tab_->IEWebBrowser->LocationURL(), Readme());
    EXPECT_EQ(tab_->HelpPageUrl, url);
  }
}

TEST_F(HelpTabTest, A404OnAPageReachedByALinkDoesNotFallBack) {
  // A relative link is resolved against the page: "missing.htm" gives /help/missing.htm,
  // "/other/x.htm#top" starts at the server's root and keeps its fragment, and the full address
  // stays as it is. The second link is partly bold, yet counts as one.
  origin_.Route(
      "/help/help.htm",
      Html("<html><head><title>Velonix help</title></head><body>"
           "<p><a href=\"missing.htm\">Missing</a> and <a href=\"/other/x.htm#top\"><b>bold</b> link</a>"
           " and <a href=\"http://127.0.0.1:1/abs.htm\">abs</a></p></body></html>"));
  origin_.Route("/help/missing.htm",
                Html("<html><head><title>Not here</title></head><body>No</body></html>", 404, "Not Found"));
  Make(origin_.Url("/help/"));
  tab_->DisplayWebPage(tab_->Addresses().RemoteHelpUrl);
  ASSERT_TRUE(WaitCompleted(1));

  const auto doc = tab_->IEWebBrowser->Document();
  EXPECT_EQ(doc->url(), origin_.Url("/help/help.htm"));
  ASSERT_EQ(doc->LinksLength(), 3);
  EXPECT_EQ(doc->Link(0), origin_.Url("/help/missing.htm"));
  EXPECT_EQ(doc->Link(1), origin_.Url("/other/x.htm#top"));
  EXPECT_EQ(doc->Link(2), "http://127.0.0.1:1/abs.htm");
  EXPECT_EQ(doc->FramesLength(), 0);
  EXPECT_EQ(tab_->IEWebBrowser->ParentHwnd(), "");

  tab_->IEWebBrowser->FollowLink(QUrl(QStringLiteral("missing.htm")));
  EXPECT_EQ(before_.back(), origin_.Url("/help/missing.htm"));
  ASSERT_TRUE(WaitCompleted(2));
  EXPECT_EQ(tab_->IEWebBrowser->LocationURL(), origin_.Url("/help/missing.htm"));
  // For an error answer the title carries both the status and the page's own title.
  EXPECT_NE(tab_->IEWebBrowser->LocationName().find("404 Not Found"), std::string::npos);
  EXPECT_NE(tab_->IEWebBrowser->LocationName().find("Not here"), std::string::npos);
  // No fallback was started from the completion.
  EXPECT_FALSE(tab_->IEWebBrowser->Busy());
  // A fallback would have made a third completion. The 404 page stays up because a link led to it
  // and it is not the tab's own help or news address.
  EXPECT_EQ(completed_, 2);
  EXPECT_EQ(tab_->LastHelpRequest, origin_.Url("/help/missing.htm"));
}

// An escaped character in a link stays escaped: a space would make the
// address unusable for the request line and for the watch.
TEST_F(HelpTabTest, EscapedLinksStayEscapedInTheDocumentAndWhenFollowed) {
  origin_.Route("/help/help.htm", Html("<html><head><title>Velonix help</title></head><body>"
                                       "<p><a href=\"my%20page.htm?a=1%26b\">spaced</a></p></body></html>"));
  origin_.Route("/help/my%20page.htm",
                Html("<html><head><title>Spaced page</title></head><body>Here</body></html>"));
  Make(origin_.Url("/help/"));
  tab_->DisplayWebPage(tab_->Addresses().RemoteHelpUrl);
  ASSERT_TRUE(WaitCompleted(1));
  // Decoding %26 would also change the meaning: a=1%26b is one value, "1&b", while a=1&b is two
  // parameters. The same text is expected from the link list, the navigation event and the final
  // address.
  const std::string link = origin_.Url("/help/my%20page.htm?a=1%26b");
  const auto doc = tab_->IEWebBrowser->Document();
  ASSERT_EQ(doc->LinksLength(), 1);
  EXPECT_EQ(doc->Link(0), link);

  tab_->IEWebBrowser->FollowLink(QUrl(QStringLiteral("my%20page.htm?a=1%26b")));
  EXPECT_EQ(before_.back(), link);
  ASSERT_TRUE(WaitCompleted(2));
  EXPECT_EQ(tab_->IEWebBrowser->LocationURL(), link);
  EXPECT_EQ(tab_->IEWebBrowser->LocationName(), "Spaced page");
  EXPECT_EQ(origin_.Hits("/help/my%20page.htm"), 1u);
}

// A page without a meta tag is read in the charset its server names.
TEST_F(HelpTabTest, TheServersCharsetDecodesAPageWithoutAMetaTag) {
  // \xE9 is é in ISO-8859-1 but is not valid UTF-8 on its own, so reading the page in the wrong
  // charset would spoil the title. Titles are expected back as UTF-8, where é is \xC3\xA9.
  OriginResponse latin =
      Html("<html><head><title>Caf\xE9 page</title></head><body>\xE0 la carte</body></html>");
  latin.headers = {{"Content-Type", "text/html; charset=ISO-8859-1"}};
  origin_.Route("/help/help.htm", latin);
  OriginResponse meta = Html(
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
      "<title>Caf\xC3\xA9 news</title></head><body>x</body></html>");
  origin_.Route("/help/news.htm", meta);
  Make(origin_.Url("/help/"));
  tab_->DisplayWebPage(tab_->Addresses().RemoteHelpUrl);
  ASSERT_TRUE(WaitCompleted(1));
  EXPECT_EQ(tab_->IEWebBrowser->LocationName(), "Caf\xC3\xA9 page");
  EXPECT_TRUE(tab_->IEWebBrowser->PlainText().contains(QString::fromUtf8("\xC3\xA0 la carte")));
  tab_->DisplayWebPage(tab_->Addresses().RemoteNewsUrl);
  ASSERT_TRUE(WaitCompleted(2));
  EXPECT_EQ(tab_->IEWebBrowser->LocationName(), "Caf\xC3\xA9 news");
}

TEST_F(HelpTabTest, AnUnreachableHelpServerFallsBackToTheReadme) {
  Make("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/help/");
  tab_->DisplayWebPage(tab_->Addresses().RemoteHelpUrl);
  ASSERT_TRUE(WaitCompleted(2));
  EXPECT_EQ(tab_->IEWebBrowser->LocationURL(), Readme());
  // Three addresses are announced: the help page, the canceled-navigation page put in its place,
  // then the readme. A server that cannot be reached thus takes one step more than one that
  // answers 404.
  ASSERT_EQ(before_.size(), 3u);
  EXPECT_EQ(before_[1], HelpBrowser::kNavigationCanceled);
  EXPECT_EQ(before_[2], Readme());
}

TEST_F(HelpTabTest, OnlySelectingTheHelpTabTouchesTheBrowserAndItReloads) {
  origin_.Route("/help/help.htm",
                Html("<html><head><title>Velonix help</title></head><body>Hi</body></html>"));
  Make(origin_.Url("/help/"));
  QTabWidget tabs;
  // The tab widget becomes the tab's parent in addTab() and would delete it, so the smart pointer
  // has to let go first. Should an ASSERT leave the test early, the tab is still deleted once, by
  // its parent.
  auto* help = tab_.release();
  tabs.addTab(help, QStringLiteral("Help"));
  tabs.addTab(new QWidget, QStringLiteral("Setting"));
  tabs.addTab(new QWidget, QStringLiteral("Monitor"));
  HelpTab::Hooks hooks;
  hooks.SelectedTab = [&] { return tabs.currentIndex(); };
  hooks.SelectHelpTab = [&] { tabs.setCurrentIndex(0); };
  help->SetHooks(hooks);
  // Moves off Help before currentChanged is connected, so that this move does not call
  // DisplayTab().
  tabs.setCurrentIndex(1);
  tabs.resize(481, 239);
  tabs.show();
  QObject::connect(&tabs, &QTabWidget::currentChanged, help, [help] { help->DisplayTab(); });

  tabs.setCurrentIndex(2);
  // A direct call while another tab is current must do nothing either: SelectedTab returns 2 here,
  // and Help is tab 0.
  help->DisplayTab();
  tabs.setCurrentIndex(1);
  EXPECT_FALSE(help->IEWebBrowser->Busy());
  EXPECT_TRUE(before_.empty());
  EXPECT_EQ(origin_.Hits("/help/help.htm"), 0u);

  tabs.setCurrentIndex(0);
  ASSERT_TRUE(PumpUntil([&] { return completed_ >= 1 && !help->IEWebBrowser->Busy(); }));
  EXPECT_EQ(origin_.Hits("/help/help.htm"), 1u);
  // Places count from the tab control's corner, tab strip included.
  ASSERT_TRUE(PumpUntil([&] { return help->PleaseWait->mapTo(&tabs, QPoint(0, 0)) == QPoint(4, 110); }));
  EXPECT_EQ(help->IEWebBrowser->mapTo(&tabs, QPoint(0, 0)), QPoint(4, 26));
  // Leaving and coming back fetches the page again, though it was already loaded: the hits go from
  // 1 to 2.
  tabs.setCurrentIndex(2);
  tabs.setCurrentIndex(0);
  ASSERT_TRUE(PumpUntil([&] { return completed_ >= 2 && !help->IEWebBrowser->Busy(); }));
  EXPECT_EQ(origin_.Hits("/help/help.htm"), 2u);
  // Ownership goes back to the fixture. Clearing the parent is needed as well, since tabs is
  // destroyed at the end of this function and would otherwise delete the tab that tab_ still owns.
  tab_.reset(help);
  tab_->setParent(nullptr);
}

TEST_F(HelpTabTest, ANewerNavigationSupersedesASlowOne) {
  OriginResponse slow = Html("<html><head><title>Slow</title></head><body>late</body></html>");
  slow.delay = std::chrono::milliseconds(1500);
  origin_.Route("/slow.htm", slow);
  origin_.Route("/fast.htm", Html("<html><head><title>Fast</title></head><body>now</body></html>"));
  Make(origin_.Url("/help/"));
  tab_->IEWebBrowser->Navigate(origin_.Url("/slow.htm"));
  tab_->IEWebBrowser->Navigate(origin_.Url("/fast.htm"));
  ASSERT_TRUE(WaitCompleted(1));
  EXPECT_EQ(tab_->IEWebBrowser->LocationName(), "Fast");
  // Let the slow answer arrive: it is dropped.
  ASSERT_TRUE(PumpUntil([&] { return origin_.Hits("/slow.htm") == 1; }));
  // The condition is never true, so this just runs the event loop for 1800 ms, longer than the
  // 1500 ms delay. The false result is expected and not checked.
  PumpUntil([] { return false; }, std::chrono::milliseconds(1800));
  EXPECT_EQ(completed_, 1);
  EXPECT_EQ(tab_->IEWebBrowser->LocationName(), "Fast");
}

TEST_F(HelpTabTest, ABrowserClosedWhileAServerStallsEndsWithoutWaitingForIt) {
  OriginResponse stall = Html("<html><head><title>Never</title></head><body>x</body></html>");
  // The headers arrive and the body does not, so the loader is held in the middle of an answer.
  stall.stall_after_headers = true;
  origin_.Route("/help/help.htm", stall);
  Make(origin_.Url("/help/"));
  tab_->DisplayWebPage(tab_->Addresses().RemoteHelpUrl);
  // Waits for the request to arrive, so that the tab is closed with a load under way and not
  // before it began.
  ASSERT_TRUE(PumpUntil([&] { return origin_.Hits("/help/help.htm") == 1; }));
  EXPECT_TRUE(tab_->IEWebBrowser->Busy());
  EXPECT_FALSE(tab_->IEWebBrowser->Visible());
  // The main thread goes on meanwhile; closing the browser stops the loader.
  tab_.reset();
  EXPECT_EQ(completed_, 0);
}

TEST_F(HelpTabTest, APageLargerThanTheCapIsShownCutShort) {
  std::string body = "<html><head><title>Big</title></head><body><p>";
  // The filler alone is 100000 bytes over the cap, so END-MARK lies well past the cut.
  body += std::string(HelpBrowser::kMaxBodyBytes + 100000, 'a');
  body += "</p><p>END-MARK</p></body></html>";
  OriginResponse big = Html(body);
  big.headers = {{"Content-Type", "text/plain"}};
  origin_.Route("/big.txt", big);
  Make(origin_.Url("/help/"));
  tab_->IEWebBrowser->Navigate(origin_.Url("/big.txt"));
  ASSERT_TRUE(WaitCompleted(1));
  EXPECT_EQ(tab_->IEWebBrowser->LocationURL(), origin_.Url("/big.txt"));
  const QString text = tab_->IEWebBrowser->PlainText();
  // The body is ASCII, one byte to a character, so the length of the text can be compared with a
  // limit in bytes.
  EXPECT_LE(static_cast<std::size_t>(text.size()), HelpBrowser::kMaxBodyBytes);
  EXPECT_FALSE(text.contains(QStringLiteral("END-MARK")));
}

TEST_F(HelpTabTest, AMissingReadmeShowsAnErrorPageAndStops) {
  QFile::remove(folder_.filePath(QStringLiteral("readme.htm")));
  Make(origin_.Url("/help/"));
  tab_->DisplayWebPage(tab_->Addresses().RemoteHelpUrl);
  ASSERT_TRUE(WaitCompleted(2));
  EXPECT_EQ(tab_->IEWebBrowser->LocationURL(), Readme());
  EXPECT_EQ(tab_->IEWebBrowser->LocationName(), "Cannot find file");
  EXPECT_FALSE(tab_->IEWebBrowser->Busy());
  // Exactly two: the failure of the readme does not start another fallback, which would go round
  // without end.
  EXPECT_EQ(completed_, 2);
}

TEST_F(HelpTabTest, AWebPageCannotOpenLocalFilesAndShowsNoImages) {
  origin_.Route("/help/help.htm",
                Html("<html><head><title>Help</title></head><body>"
                     "<img src=\"file:///etc/hostname\"><a href=\"file:///etc/hostname\">x</a>"
                     "</body></html>"));
  Make(origin_.Url("/help/"));
  tab_->DisplayWebPage(tab_->Addresses().RemoteHelpUrl);
  ASSERT_TRUE(WaitCompleted(1));
  // Refused before anything starts: the browser is not busy, no address is announced beyond the
  // first page's, and that page stays.
  tab_->IEWebBrowser->FollowLink(QUrl(QStringLiteral("file:///etc/hostname")));
  EXPECT_FALSE(tab_->IEWebBrowser->Busy());
  EXPECT_EQ(before_.size(), 1u);
  EXPECT_EQ(tab_->IEWebBrowser->LocationName(), "Help");
}

TEST_F(HelpTabTest, WithNoRemoteFolderTheLocalHelpAndNewsShowWithoutARequest) {
  for (const char* name : {"help", "news"}) {
    QFile page(folder_.filePath(QString::fromLatin1(name) + ".htm"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write(
        ("<html><head><title>Velonix " + std::string(name) + "</title></head><body>x</body></html>").c_str());
  }
  // Any http request would have to come to this server: the internet layer
  // is pointed at it as its proxy.
  BeastInternetOptions via;
  via.proxy = origin_.HostPort();
  via.no_proxy = "";
  BeastInternet watched(nullptr, via);
  // Built here and not by Make(), since the tab has to use the watched connection. No hooks are
  // set and before_ is not connected; only completions are counted.
  tab_ = std::make_unique<HelpTab>(&watched, MakeHelpAddresses("", folder_.path().toStdString() + "/"));
  QObject::connect(tab_->IEWebBrowser, &HelpBrowser::NavigateComplete2, [this] { ++completed_; });
  EXPECT_EQ(tab_->HelpPageUrl, "file://" + folder_.path().toStdString() + "/help.htm");
  tab_->DisplayTab();
  ASSERT_TRUE(WaitCompleted(1));
  EXPECT_EQ(tab_->IEWebBrowser->LocationName(), "Velonix help");
  tab_->DisplayWebPage(tab_->Addresses().RemoteNewsUrl);
  ASSERT_TRUE(WaitCompleted(2));
  EXPECT_EQ(tab_->IEWebBrowser->LocationName(), "Velonix news");
  EXPECT_EQ(tab_->IEWebBrowser->LocationURL(), "file://" + folder_.path().toStdString() + "/news.htm");
  EXPECT_TRUE(origin_.Requests().empty());
  // The tab points to the local object watched, so it has to go before this function ends; the
  // fixture would delete it too late.
  tab_.reset();
}

TEST_F(HelpTabTest, AMissingLocalHelpPageFallsBackToTheReadme) {
  // An empty base makes help.htm a local address too, and SetUp() wrote the readme only, so the
  // file is missing.
  Make("");
  tab_->DisplayWebPage(tab_->Addresses().RemoteHelpUrl);
  ASSERT_TRUE(WaitCompleted(2));
  EXPECT_EQ(tab_->IEWebBrowser->LocationURL(), Readme());
  EXPECT_EQ(tab_->IEWebBrowser->LocationName(), "Velonix readme");
  EXPECT_EQ(before_, (std::vector<std::string>{tab_->Addresses().RemoteHelpUrl, Readme()}));
  // A page reached otherwise that is missing does not fall back.
  tab_->IEWebBrowser->Navigate("file://" + folder_.path().toStdString() + "/other.htm");
  ASSERT_TRUE(WaitCompleted(3));
  EXPECT_EQ(tab_->IEWebBrowser->LocationName(), HelpBrowser::kCannotFindFile);
  // other.htm is not one of the tab's own pages, so the count stops at three with the error page
  // in view.
  EXPECT_EQ(completed_, 3);
}

TEST(HelpAddresses, AreBuiltFromTheBaseAndTheProgramFolder) {
  const HelpAddresses a = MakeHelpAddresses("http://127.0.0.1:8/help/", "/opt/velonix/");
  EXPECT_EQ(a.RemoteHelpUrl, "http://127.0.0.1:8/help/help.htm");
  EXPECT_EQ(a.RemoteNewsUrl, "http://127.0.0.1:8/help/news.htm");
  EXPECT_EQ(a.LocalReadmeUrl, "file:///opt/velonix/readme.htm");
  // A "#" in a folder name stays in the path.
  EXPECT_EQ(MakeHelpAddresses("http://h/", "/tmp/a#b").LocalReadmeUrl, "file:///tmp/a%23b/readme.htm");
}

TEST(HelpAddresses, TheBaseMayComeFromTheEnvironmentWhenItIsAnHttpFolder) {
  const char* saved = std::getenv("VELONIX_HELP_BASE_URL");
  // Copied at once, because setenv() may change the memory getenv() points to; afterwards saved
  // only tells whether the variable was set.
  const std::string keep = saved ? saved : "";
  struct Row {
    const char* value;
    std::string base;
  };
  // Of these, only the http address that ends in a slash and holds no space is taken; the others,
  // https among them, count as none and give "".
  const Row rows[] = {{"http://127.0.0.1:9/docs/", "http://127.0.0.1:9/docs/"},
                      {"http://127.0.0.1:9/docs", ""},
                      {"https://127.0.0.1/docs/", ""},
                      {"http://127.0.0.1/a b/", ""},
                      {"", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    ::setenv("VELONIX_HELP_BASE_URL", row.value, 1);
    EXPECT_EQ(DefaultHelpBaseUrl(), row.base);
  }
  // Nothing set: no remote folder, the pages that come with the program.
  ::unsetenv("VELONIX_HELP_BASE_URL");
  EXPECT_EQ(DefaultHelpBaseUrl(), "");
  if (saved) ::setenv("VELONIX_HELP_BASE_URL", keep.c_str(), 1);
}

// Without a folder of the user's, help and news are the local pages.
TEST(HelpAddresses, WithoutARemoteFolderHelpAndNewsAreTheLocalPages) {
  const HelpAddresses a = MakeHelpAddresses("", "/opt/velonix/share/velonix/");
  EXPECT_EQ(a.RemoteHelpUrl, "file:///opt/velonix/share/velonix/help.htm");
  EXPECT_EQ(a.RemoteNewsUrl, "file:///opt/velonix/share/velonix/news.htm");
  EXPECT_EQ(a.LocalReadmeUrl, "file:///opt/velonix/share/velonix/readme.htm");
  EXPECT_EQ(a.HelpBaseUrl, "file:///opt/velonix/share/velonix/");
}

// The environment wins over the settings file; either must name an http folder.
TEST(HelpAddresses, TheUserNamesARemoteFolderInTheEnvironmentOrTheSettingsFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString ini = dir.filePath(QStringLiteral("Velonix.ini"));
  const char* saved = std::getenv("VELONIX_HELP_BASE_URL");
  const std::string keep = saved ? saved : "";
  struct Row {
    const char* env;   // nullptr: unset
    const char* file;  // the [Help] section's text; nullptr: no file
    std::string base;
  };
  // A bad value in the environment is not final: "not a url" is passed over and the file's address
  // counts. In the file the key must stand in [Help], the closing slash is needed there too, and a
  // file: address is refused.
  const Row rows[] = {
      {nullptr, nullptr, ""},
      {nullptr, "[Help]\nBaseUrl=http://127.0.0.1:7/h/\n", "http://127.0.0.1:7/h/"},
      {nullptr, "[Help]\nBaseUrl=http://127.0.0.1:7/h\n", ""},
      {nullptr, "[Help]\nBaseUrl=file:///etc/\n", ""},
      {nullptr, "[Setting]\nBaseUrl=http://127.0.0.1:7/h/\n", ""},
      {"http://127.0.0.1:9/e/", "[Help]\nBaseUrl=http://127.0.0.1:7/h/\n", "http://127.0.0.1:9/e/"},
      {"not a url", "[Help]\nBaseUrl=http://127.0.0.1:7/h/\n", "http://127.0.0.1:7/h/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.env ? row.env : "(unset)") + " / " + (row.file ? row.file : "(no file)"));
    // Removes the file of the row before, so that a row without one really finds none.
    QFile::remove(ini);
    if (row.file) {
      QFile file(ini);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(row.file);
    }
    if (row.env) {
      ::setenv("VELONIX_HELP_BASE_URL", row.env, 1);
    } else {
      ::unsetenv("VELONIX_HELP_BASE_URL");
    }
    EXPECT_EQ(ConfiguredHelpBaseUrl(ini), row.base);
  }
  if (saved) {
    ::setenv("VELONIX_HELP_BASE_URL", keep.c_str(), 1);
  } else {
    ::unsetenv("VELONIX_HELP_BASE_URL");
  }
}

// Beside the program (a build folder), else ../share/velonix (an install).
TEST(HelpAddresses, ThePagesAreFoundBesideTheProgramOrInItsShareFolder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Links in the temporary path are resolved first, since the folders are compared as plain text
  // below.
  const QString top = QDir(dir.path()).canonicalPath();
  QDir().mkpath(top + "/bin");
  QDir().mkpath(top + "/share/velonix");
  const auto touch = [](const QString& path) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("<html></html>") > 0;
  };
  // Neither: the program's folder, so that the error page names it.
  EXPECT_EQ(HelpPagesFolder((top + "/bin/").toStdString()), (top + "/bin/").toStdString());
  // The cases build on each other: no readme, then one in the share folder, then one beside the
  // program as well, which wins. Their order matters, as nothing is removed in between.
  ASSERT_TRUE(touch(top + "/share/velonix/readme.htm"));
  EXPECT_EQ(HelpPagesFolder((top + "/bin/").toStdString()), (top + "/share/velonix/").toStdString());
  // Without the closing slash the program's folder is still understood, and the answer carries
  // one.
  EXPECT_EQ(HelpPagesFolder((top + "/bin").toStdString()), (top + "/share/velonix/").toStdString());
  ASSERT_TRUE(touch(top + "/bin/readme.htm"));
  EXPECT_EQ(HelpPagesFolder((top + "/bin/").toStdString()), (top + "/bin/").toStdString());
}

// The pages that come with the program read well in the browser.
TEST(HelpPages, ShippedPagesHaveTitlesAndLinksBetweenThem) {
  EnsureQtApp();
  const char* source = std::getenv("VELONIX_SOURCE_DIR");
  std::string top = source ? source : "";
  if (top.empty()) {
    // Falls back on the path of this source file, cut at the last "/tests/":
    // /src/velonix/tests/gui/window_help_test.cpp gives /src/velonix. The path must hold that
    // part, or erase() throws.
    top = __FILE__;
    top.erase(top.rfind("/tests/"));
  }
  const std::string folder = top + "/resources/pages/";
  for (const char* name : {"readme.htm", "help.htm", "news.htm"}) {
    SCOPED_TRACE(name);
    HelpBrowser browser(nullptr);
    int completed = 0;
    QObject::connect(&browser, &HelpBrowser::NavigateComplete2, [&] { ++completed; });
    const std::string url = "file://" + folder + name;
    browser.Navigate(url);
    ASSERT_TRUE(PumpUntil([&] { return completed == 1; }));
    EXPECT_EQ(browser.LocationURL(), url);
    EXPECT_NE(browser.LocationName().find("Velonix"), std::string::npos) << browser.LocationName();
    EXPECT_GT(browser.PlainText().size(), 400);
    EXPECT_GT(browser.Document()->LinksLength(), 0);
  }
}

// What a user needs to find in the pages: every option, setting and file.
TEST(HelpPages, NameEveryOptionSettingAndFileOfTheProgram) {
  EnsureQtApp();
  const char* source = std::getenv("VELONIX_SOURCE_DIR");
  std::string top = source ? source : "";
  if (top.empty()) {
    top = __FILE__;
    top.erase(top.rfind("/tests/"));
  }
  // Gives the text without its markup, so that names are looked for as the user reads them. The
  // check inside is an EXPECT, since ASSERT cannot be used in a lambda that returns a value.
  const auto text_of = [&](const char* name) {
    HelpBrowser browser(nullptr);
    int completed = 0;
    QObject::connect(&browser, &HelpBrowser::NavigateComplete2, [&] { ++completed; });
    browser.Navigate("file://" + top + "/resources/pages/" + name);
    EXPECT_TRUE(PumpUntil([&] { return completed == 1; }));
    return browser.PlainText();
  };
  const QString help = text_of("help.htm");
  const QString readme = text_of("readme.htm");
  for (const char* option : {"--browser", "--listen", "--cache-dir", "--launch-browser"}) {
    EXPECT_TRUE(help.contains(QLatin1String(option))) << option;
  }
  // These lists are written by hand and not read from the program, so a new option or a changed
  // label has to be entered here too.
  for (const char* setting :
       {"Concurrent Threads", "Msec Refresh", "Max KBytes Files", "Start on page completed",
        "Follow remote links", "First follow local links", "Load page contents", "Save files into cache"}) {
    EXPECT_TRUE(help.contains(QLatin1String(setting))) << setting;
  }
  for (const char* file :
       {"~/.config/Velonix/Velonix.ini", "~/.config/Velonix/registry.json", "~/.cache/velonix/"}) {
    EXPECT_TRUE(help.contains(QLatin1String(file))) << "help: " << file;
    EXPECT_TRUE(readme.contains(QLatin1String(file))) << "readme: " << file;
  }
}

}  // namespace
}  // namespace velonix
