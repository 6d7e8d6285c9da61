/*
 * Loads one page at a time and shows it as text, with the navigation number in pending_id_
 * deciding which result still counts. Navigate takes a new number and either reads the page itself
 * or starts a loader thread; both hand a Loaded to Post, which queues Finish on the browser's own
 * thread. Finish drops outdated results, and ShowPage then sets the address, name and link list
 * that Document copies. Loader threads touch no widget and are joined before the internet handle
 * closes.
 */
#include "gui/help_browser.h"

#include <QDesktopServices>
#include <QFile>
#include <QMetaObject>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

namespace velonix {

namespace {

// Shows pages as text only: nothing a page names (images, style sheets, local
// files) is ever loaded on its behalf.
class PageView : public QTextBrowser {
 public:
  using QTextBrowser::QTextBrowser;
  QVariant loadResource(int /*type*/, const QUrl& /*name*/) override { return {}; }
};

constexpr std::uint32_t kQueryContentType = 1;  // HTTP_QUERY_CONTENT_TYPE

const char* ReasonFor(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      break;
  }
  if (status >= 300 && status < 400) return "Redirection";
  if (status >= 500) return "Server Error";
  return "Client Error";
}

QString Escaped(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

// An address as a browser hands it on: escapes kept, so that a "%20" does
// not turn into a space that no request line can carry.
std::string AddressOf(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

// Only the title is escaped here; text goes in as HTML, so callers escape the parts they insert.
// Both values are filled in by one arg call, so a "%20" or "%2" inside the title is not taken for
// a placeholder.
QString MessagePage(const QString& title, const QString& text) {
  return QStringLiteral("<html><head><title>%1</title></head><body><h2>%1</h2><p>%2</p></body></html>")
      .arg(title.toHtmlEscaped(), text);
}

// The server's charset counts before the page's own meta tag, as in any
// browser; a byte order mark counts before both.
QStringDecoder DecoderFor(const std::string& content_type, const QByteArray& bytes) {
  const bool bom =
      bytes.startsWith("\xEF\xBB\xBF") || bytes.startsWith("\xFE\xFF") || bytes.startsWith("\xFF\xFE");
  const QString type = QString::fromStdString(content_type);
  // For text/html; charset="utf-8" the match is at 11, and the name starts 8 characters later.
  // Cutting at the next semicolon and dropping the quotes leaves utf-8. A name Qt doesn't know
  // falls through to detection from the bytes.
  const qsizetype at = type.indexOf(QLatin1String("charset="), 0, Qt::CaseInsensitive);
  if (!bom && at >= 0) {
    QString name = type.mid(at + 8).section(QLatin1Char(';'), 0, 0).trimmed();
    name.remove(QLatin1Char('"'));
    QStringDecoder decoder(name.toLatin1().constData());
    if (decoder.isValid()) return decoder;
  }
  return QStringDecoder::decoderForHtml(bytes);
}

// "http://host[:port]/path?query#fragment" into the server ("host:port" or
// "host") and the object (path and query, without the leading "/").
bool SplitHttpUrl(const std::string& url, std::string& server, std::string& object) {
  static const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  const std::string rest = url.substr(
      scheme.size(), url.find('#') == std::string::npos ? std::string::npos : url.find('#') - scheme.size());
  const auto slash = rest.find_first_of("/?");
  server = rest.substr(0, slash);
  if (server.empty() || server.find_first_of(" \t\r\n@") != std::string::npos) return false;
  object = slash == std::string::npos ? std::string() : rest.substr(slash);
  if (!object.empty() && object[0] == '/') object.erase(0, 1);
  return object.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

// The result of one load. The loading side fills it in completely before Post and doesn't touch it
// afterwards, so it needs no lock.
struct HelpBrowser::Loaded {
  std::string url;           // LocationURL once shown
  std::string title;         // used when the body has no <title>
  std::string title_prefix;  // put before the body's title ("404 Not Found - ")
  QString body;
  bool rich = true;
  bool canceled = false;  // the server could not be reached
};

// One loader thread with its two flags: the main thread sets cancel and the loader sets done. Jobs
// live on the heap, so the loader's pointer stays valid while jobs_ grows. The thread must be
// joined before its job is erased, since destroying a joinable std::thread ends the program.
struct HelpBrowser::Job {
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  std::thread thread;
};

HelpBrowser::HelpBrowser(InternetApi* internet, QWidget* parent)
    : QWidget(parent), internet_(internet), view_(new PageView(this)) {
  setObjectName(QStringLiteral("IEWebBrowser"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  // With link opening off, the view only reports a click, and FollowLink decides what happens to
  // it.
  view_->setOpenLinks(false);
  view_->setOpenExternalLinks(false);
  connect(view_, &QTextBrowser::anchorClicked, this, &HelpBrowser::FollowLink);
  if (internet_) internet_handle_ = internet_->InternetOpen("Velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
}

HelpBrowser::~HelpBrowser() {
  // The loaders use both the internet handle and this object, so they have to end before either
  // goes away.
  ReapJobs(true);
  if (internet_ && internet_handle_) internet_->InternetCloseHandle(internet_handle_);
}

// Without all, only finished jobs are joined, so the main thread doesn't wait for a running
// download. With all, each job is told to stop and then waited for.
void HelpBrowser::ReapJobs(bool all) {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    Job& job = **it;
    if (all) job.cancel = true;
    if (all || job.done) {
      if (job.thread.joinable()) job.thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

// Starts a navigation and returns before its page is shown. Numbers start at 1, so a pending_id_
// of 0 means idle, which is what Busy reports.
void HelpBrowser::Navigate(const std::string& url) {
  ReapJobs(false);
  for (auto& job : jobs_) job->cancel = true;  // superseded
  const std::uint64_t id = next_id_++;
  pending_id_ = id;
  emit BeforeNavigate2(QString::fromStdString(url));
  // Handlers may call Navigate from inside the signal. If this call is number 5 and the nested one
  // took 6, pending_id_ is now 6 and this one must not load anything.
  if (pending_id_ != id) return;  // a handler navigated elsewhere

  if (url.rfind("http://", 0) == 0) {
    StartHttp(id, url);
    return;
  }
  auto page = std::make_shared<Loaded>();
  page->url = url;
  const QUrl qurl(QString::fromStdString(url));
  if (qurl.isLocalFile()) {
    QFile file(qurl.toLocalFile());
    if (file.open(QIODevice::ReadOnly)) {
      // A longer file is cut at the cap and its beginning is shown.
      const QByteArray data = file.read(static_cast<qint64>(kMaxBodyBytes));
      QStringDecoder decoder = QStringDecoder::decoderForHtml(data);
      page->body = decoder.isValid() ? decoder.decode(data) : QString::fromUtf8(data);
      page->rich = !qurl.path().endsWith(QLatin1String(".txt"), Qt::CaseInsensitive);
    } else {
      page->title = kCannotFindFile;
      page->body =
          MessagePage(QStringLiteral("Cannot find file"),
                      QStringLiteral("The file %1 could not be opened: %2.")
                          .arg(qurl.toLocalFile().toHtmlEscaped(), file.errorString().toHtmlEscaped()));
    }
  } else if (qurl.scheme() == QLatin1String("about")) {
    // Any about: address gives an empty page, whose name then falls back to the address itself.
    page->body = QString();
  } else {
    // Other schemes, https included, end on the canceled page when they are passed to Navigate
    // directly.
    page->canceled = true;
  }
  // Completion always arrives from the event loop, as for a web page.
  Post(id, std::move(page));
}

void HelpBrowser::StartHttp(std::uint64_t id, const std::string& url) {
  auto job = std::make_unique<Job>();
  Job* raw = job.get();
  InternetApi* internet = internet_;
  const InternetHandleValue handle = internet_handle_;
  raw->thread = std::thread([this, raw, internet, handle, id, url] {
    auto page = std::make_shared<Loaded>();
    page->url = url;
    // The page starts out as canceled and is cleared only once a usable answer has been read, so a
    // failure at any earlier step ends as unreachable.
    page->canceled = true;
    std::string server, object;
    if (internet && handle && SplitHttpUrl(url, server, object)) {
      const InternetHandleValue connection =
          internet->InternetConnect(handle, server, INTERNET_DEFAULT_HTTP_PORT, INTERNET_SERVICE_HTTP);
      if (connection) {
        // The check reads the job's flag through raw, which stays valid because the job is erased
        // only after this thread has been joined.
        internet->SetStopCheck(connection, [raw] { return raw->cancel.load(); });
        const InternetHandleValue request = internet->HttpOpenRequest(connection, "GET", object, "*/*");
        if (request && internet->HttpSendRequest(request)) {
          std::string status_text;
          int status = 200;
          if (internet->HttpQueryInfo(request, HTTP_QUERY_STATUS_CODE, status_text)) {
            try {
              status = std::stoi(status_text);
            } catch (...) {
              // A status that is not a number becomes 0, which fails the range test below, so the
              // page counts as unreachable. A status that cannot be queried at all is taken as
              // 200.
              status = 0;
            }
          }
          std::string body;
          char buffer[16384];
          std::uint32_t read = 0;
          bool ok = true;
          while (!raw->cancel && body.size() < kMaxBodyBytes) {
            // The last read shrinks to what the cap leaves: with 4190000 bytes held, 4304 are
            // asked for instead of 16384.
            const auto want =
                static_cast<std::uint32_t>(std::min(sizeof buffer, kMaxBodyBytes - body.size()));
            if (!internet->InternetReadFile(request, buffer, want, &read)) {
              ok = body.size() > 0;  // a cut-off page still shows what came
              break;
            }
            if (read == 0) break;
            body.append(buffer, read);
          }
          // An error status such as 404 still counts as an answer, and its body is shown.
          if (ok && status >= 100 && status <= 999) {
            page->canceled = false;
            const QByteArray bytes = QByteArray::fromStdString(body);
            std::string type;
            const bool typed = internet->HttpQueryInfo(request, kQueryContentType, type);
            QStringDecoder decoder = DecoderFor(typed ? type : std::string(), bytes);
            page->body = decoder.isValid() ? decoder.decode(bytes) : QString::fromUtf8(bytes);
            if (typed) {
              // A type naming html is shown as rich text and text/plain as plain. For other types,
              // or none, Qt guesses from the body.
              page->rich = type.find("html") != std::string::npos ||
                           (type.find("text/plain") == std::string::npos && Qt::mightBeRichText(page->body));
            } else {
              page->rich = Qt::mightBeRichText(page->body);
            }
            if (status >= 300) {
              // A 404 gives the title "404 Not Found". If the body has the title "Oops", ShowPage
              // joins them as "404 Not Found - Oops".
              page->title = std::to_string(status) + " " + ReasonFor(status);
              page->title_prefix = page->title + " - ";
              if (page->body.trimmed().isEmpty()) {
                page->body = MessagePage(QString::fromStdString(page->title),
                                         QStringLiteral("The server answered %1 for %2.")
                                             .arg(QString::fromStdString(page->title), Escaped(url)));
                page->rich = true;
              }
            }
          }
        }
        if (request) internet->InternetCloseHandle(request);
        internet->InternetCloseHandle(connection);
      }
    }
    // This saves queueing a result nobody wants. A cancel that comes just after the test does no
    // harm, because Finish compares the numbers again.
    if (!raw->cancel) Post(id, std::move(page));
    // Set last, so joining a finished job hardly waits. Finish may run before this line; the job
    // then stays in jobs_ until a later ReapJobs.
    raw->done = true;
  });
  jobs_.push_back(std::move(job));
}

void HelpBrowser::Post(std::uint64_t id, std::shared_ptr<Loaded> page) {
  // From a loader thread too: queued to this object's thread, dropped if the
  // browser is gone by then.
  QMetaObject::invokeMethod(
      this, [this, id, page = std::move(page)] { Finish(id, page); }, Qt::QueuedConnection);
}

void HelpBrowser::Finish(std::uint64_t id, const std::shared_ptr<Loaded>& page) {
  ReapJobs(false);
  if (id != pending_id_) return;  // superseded by a newer navigation
  if (page->canceled) {
    // The browser's own page for a navigation it had to give up.
    emit BeforeNavigate2(QString::fromLatin1(kNavigationCanceled));
    // The announcement can also make a handler navigate elsewhere, and that newer page must not be
    // covered by the canceled one.
    if (id != pending_id_) return;
    Loaded canceled;
    canceled.url = kNavigationCanceled;
    canceled.title = kNavigationCanceled;
    canceled.body = MessagePage(QStringLiteral("Action canceled"),
                                QStringLiteral("The page %1 could not be reached.").arg(Escaped(page->url)));
    // Cleared before the page is shown, so Busy is already false when NavigateComplete2 is raised.
    pending_id_ = 0;
    ShowPage(canceled);
    // ShowPage has just taken the name from the message page's own title, "Action canceled";
    // callers are to find the about: address there instead.
    location_name_ = kNavigationCanceled;
  } else {
    pending_id_ = 0;
    ShowPage(*page);
  }
  emit NavigateComplete2();
}

void HelpBrowser::ShowPage(const Loaded& page) {
  location_url_ = page.url;
  QTextDocument* doc = view_->document();
  doc->setBaseUrl(QUrl(QString::fromStdString(page.url)));
  if (page.rich) {
    view_->setHtml(page.body);
  } else {
    view_->setPlainText(page.body);
  }
  const std::string title = view_->documentTitle().trimmed().toStdString();
  // The name is the first of these that exists: the document's title, the title set by the loader,
  // the address. An error status also goes in front of a document title.
  if (!page.title_prefix.empty()) {
    location_name_ = title.empty() ? page.title : page.title_prefix + title;
  } else if (!title.empty()) {
    location_name_ = title;
  } else {
    location_name_ = page.title.empty() ? page.url : page.title;
  }

  // The document's links, absolute, in document order; adjacent pieces of one
  // anchor count once.
  links_.clear();
  const QUrl base(QString::fromStdString(page.url));
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    QString previous;
    int previous_end = -1;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      const QTextCharFormat format = fragment.charFormat();
      const QString href = format.isAnchor() ? format.anchorHref() : QString();
      // In a link reading "one two" with "two" in bold, the fragments cover 0 to 4 and 4 to 7 with
      // the same address, so the second is skipped. Two links to one address with text between
      // them both count. The memory starts afresh with each block.
      if (!href.isEmpty() && !(href == previous && fragment.position() == previous_end)) {
        links_.push_back(AddressOf(base.resolved(QUrl(href))));
      }
      previous = href;
      previous_end = fragment.position() + fragment.length();
    }
  }
}

// Resolves the link against the shown page, then sorts by scheme: https and mailto leave the
// program, http and permitted local files are loaded here, and anything else is ignored.
void HelpBrowser::FollowLink(const QUrl& link) {
  const QUrl base(QString::fromStdString(location_url_));
  const QUrl target = base.resolved(link);
  const QString scheme = target.scheme();
  if (scheme == QLatin1String("https") || scheme == QLatin1String("mailto")) {
    // Our client speaks plain http only; the desktop's own browser takes these.
    QDesktopServices::openUrl(target);
    return;
  }
  if (target.isLocalFile() && !base.isLocalFile()) return;  // a web page may not open local files
  if (scheme != QLatin1String("http") && !target.isLocalFile()) return;

  // Both addresses are compared without their fragments, so going from page#a to page#b also only
  // scrolls.
  if (target.hasFragment() && target.adjusted(QUrl::RemoveFragment) == base.adjusted(QUrl::RemoveFragment)) {
    // A place in the page already shown: no reload.
    const std::string url = AddressOf(target);
    // No navigation has number 0, so a result already queued by an earlier load is dropped in
    // Finish.
    pending_id_ = 0;
    for (auto& job : jobs_) job->cancel = true;
    emit BeforeNavigate2(QString::fromStdString(url));
    location_url_ = url;
    view_->scrollToAnchor(target.fragment());
    emit NavigateComplete2();
    return;
  }
  Navigate(AddressOf(target));
}

// Returns a copy of the address and links, so a document that a caller keeps doesn't change when
// another page is shown.
std::shared_ptr<BrowserDocument> HelpBrowser::Document() {
  class Snapshot final : public BrowserDocument {
   public:
    Snapshot(std::string url, std::vector<std::string> links)
        : url_(std::move(url)), links_(std::move(links)) {}
    std::string url() override { return url_; }
    long LinksLength() override { return static_cast<long>(links_.size()); }
    std::string Link(long i) override {
      // Valid indexes run from 0 to LinksLength() - 1; on an empty page every index throws.
      if (i < 0 || i >= LinksLength()) throw PlatformError("link index out of range");
      return links_[static_cast<std::size_t>(i)];
    }
    long FramesLength() override { return 0; }
    std::shared_ptr<BrowserDocument> FrameDocument(long /*f*/) override { throw PlatformError("no frames"); }

   private:
    std::string url_;
    std::vector<std::string> links_;
  };
  return std::make_shared<Snapshot>(location_url_, links_);
}

QString HelpBrowser::PlainText() const { return view_->toPlainText(); }

}  // namespace velonix
