// Bytes on the wire for the workers' prefetch of a real documentation page:
// the links of library/index.html of Debian's python3.11-doc, loaded by the
// engine with the shipped settings (5 workers, 100,000-byte limit, the
// built-in type lists, "Load page contents" on) from a local origin that
// serves the folder as a static host does: 80 ms before each answer,
// validators and max-age=600, gzip for text when the request asks, and
// TCP_NODELAY. The figure is what the origin wrote (heads and bodies).
//
//   wire_bytes_bench [--identity] [root] [page]
//
// --identity: the origin never compresses, which is what a worker asking
// for no coding gets. Exits 1 when, compressed, the bytes are over 5.5 MB
// or over a fifth of the uncompressed run's.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "doc_site.h"
#include "engine/velonix_module.h"
#include "platform/http/beast_internet.h"
#include "platform/page_scopes.h"
#include "platform/store/cache_store.h"
#include "platform/store/http_cache_rules.h"
#include "settings/setting_keys.h"
#include "support/origin_server.h"

namespace {

namespace fs = std::filesystem;
using velonix::testing::OriginRequest;
using velonix::testing::OriginResponse;
using velonix::testing::OriginServer;

using velonix::bench::ReadFile;

struct Run {
  std::uint64_t bytes = 0;
  std::size_t requests = 0, links = 0, stored = 0, compressed = 0;
  double seconds = 0;
};

Run Prefetch(const fs::path& root, const std::string& page, bool identity, const fs::path& folder) {
  OriginServer origin;
  origin.SetFallback([&](const OriginRequest& request) -> std::optional<OriginResponse> {
    return velonix::bench::ServeSiteFile(root, velonix::bench::SitePath(request.target), !identity);
  });

  velonix::CacheStore store(folder);
  velonix::BeastInternetOptions options;
  options.proxy = "";
  options.no_proxy = "";
  velonix::BeastInternet net(&store, options);
  velonix::CapturingErrorSink errors;
  // The page, as the proxy served it to the browser.
  velonix::PageScopes scopes;
  scopes.Record(origin.Url("/" + page), velonix::AddressScope::Loopback);
  velonix::VelonixModule module;
  module.PageScopeRecord = &scopes;
  module.Internet = &net;
  module.Errors = &errors;
  module.Types.SetTextFile(std::string(velonix::kTextFileTypesKey.default_text));
  module.Types.SetCacheableFile(std::string(velonix::kCacheableFileTypesKey.default_text));
  module.InternetHandle = net.InternetOpen("wire_bytes_bench", velonix::INTERNET_OPEN_TYPE_PRECONFIG, 0);
  module.CreateWorkerSlots();
  module.Slots.SetThreadCount(5);

  // The page's links as the browser reads them: every a href, made absolute,
  // without its fragment, each once.
  const std::string page_url = origin.Url("/" + page);
  const std::string html = ReadFile(root / page);
  const std::string base = "/" + page.substr(0, page.rfind('/') + 1);
  std::set<std::string> links;
  const std::regex href(R"(<a\s[^>]*href="([^"]*)\")", std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), href); it != std::sregex_iterator(); ++it) {
    std::string target = (*it)[1].str();
    target = target.substr(0, target.find('#'));
    if (target.empty() || target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0)
      continue;
    links.insert(origin.Url(velonix::bench::NormalisedPath(target.front() == '/' ? target : base + target)));
  }
  Run run;
  run.links = links.size();
  for (const auto& link : links) {
    if (module.CheckUrlCacheable(link)) module.Queue.InsertLink(link, page_url);
  }

  const auto busy = [&] {
    int n = 0;
    for (int i = 1; i <= 5; ++i) n += module.Slots.CheckBusyIEThread(i) ? 1 : 0;
    return n;
  };
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int running = busy();
    if (running < 5) {
      module.OnCacheChanged();
      if (running == 0 && busy() == 0 && module.Queue.LinkCount() == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.bytes = origin.BytesSent();
  run.requests = origin.Requests().size();
  for (const auto& request : origin.Requests()) run.compressed += request.answered_in.empty() ? 0 : 1;
  for (const auto& link : links) run.stored += store.Contains(link) ? 1 : 0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  bool identity_only = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--identity") == 0) {
      identity_only = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  const fs::path root = args.size() > 0 ? args[0] : "/usr/share/doc/python3.11/html";
  const std::string page = args.size() > 1 ? args[1] : "library/index.html";
  if (!fs::exists(root / page)) {
    std::fprintf(stderr, "no %s (install python3.11-doc: scripts/setup.sh)\n", (root / page).c_str());
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "velonix-wire-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path folder = pattern;
  const auto show = [](const char* what, const Run& run) {
    std::printf("%-12s %7.2f MB on the wire, %zu links, %zu stored, %zu requests (%zu compressed), %.1f s\n",
                what, run.bytes / 1e6, run.links, run.stored, run.requests, run.compressed, run.seconds);
  };
  const Run plain = Prefetch(root, page, true, folder / "identity");
  show("uncompressed", plain);
  int status = 0;
  if (!identity_only) {
    const Run gzipped = Prefetch(root, page, false, folder / "gzip");
    show("compressed", gzipped);
    const double ratio = static_cast<double>(gzipped.bytes) / static_cast<double>(plain.bytes);
    std::printf("ratio        %.3f (goal <= 0.200), compressed goal <= 5.50 MB\n", ratio);
    if (ratio > 0.2 || gzipped.bytes > 5500000) status = 1;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
