// The prefetch engine over real TLS: a worker loads an https page and its
// references from a local origin with a certificate of the tests' own CA, into
// the store and the register under their https URLs, and leaves the page's
// plain http references alone.
#include <gtest/gtest.h>

#include <set>

#include "platform/http/beast_internet.h"
#include "platform/page_scopes.h"
#include "platform/store/cache_store.h"
#include "support/origin_server.h"
#include "support/temp_folder.h"
#include "support/test_pki.h"
#include "tests/core/engine_fixture.h"

namespace velonix::testing {
namespace {

BeastInternetOptions DirectOptions() {
  BeastInternetOptions options;
  options.proxy = "";  // never an upstream from the environment in tests
  options.no_proxy = "";
  return options;
}

OriginResponse Body(std::string body) {
  OriginResponse response;
  response.body = std::move(body);
  response.headers = {{"Cache-Control", "max-age=3600"}};
  return response;
}

class EngineHttps : public ::testing::Test {
 protected:
  // Destroyed in reverse: the module joins its workers before the client, the
  // store and the servers go.
  Watchdog watchdog_{90, "an engine https test"};
  TestPki pki_;
  TempFolder no_certs_{"velonix-no-certs"};
  ScopedEnv cert_file_{"SSL_CERT_FILE", pki_.CaFile().c_str()};
  ScopedEnv cert_dir_{"SSL_CERT_DIR", no_certs_.path().c_str()};
  TempFolder folder_;
  OriginServer secure_{OriginTls{pki_.Good().cert, pki_.Good().key, nullptr}};
  OriginServer plain_;
  CacheStore store_{folder_.path()};
  BeastInternet net_{&store_, DirectOptions()};
  CapturingErrorSink errors_;
  PageScopes scopes_;
  VelonixModule module_;

  EngineHttps() {
    module_.Internet = &net_;
    // The origin's page, as the proxy served it to the browser.
    module_.PageScopeRecord = &scopes_;
    scopes_.Record(secure_.Url("/index.htm"), AddressScope::Loopback);
    module_.Errors = &errors_;
    module_.Types.SetTextFile("htm,html,shtml,asp,hts,htx");
    module_.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
    module_.InternetHandle = net_.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
    module_.CreateWorkerSlots();
    module_.Slots.SetThreadCount(3);
  }

  bool Idle() {
    for (int i = 1; i <= kMaxSlots; ++i) {
      if (module_.Slots.WorkerSlot(i) && module_.Slots.CheckBusyIEThread(i)) return false;
    }
    return module_.Queue.LinkCount() == 0;
  }
  std::set<std::string> Registered() {
    std::lock_guard lock(module_.Critical);
    const auto urls = module_.Register.Registered();
    return {urls.begin(), urls.end()};
  }
};

TEST_F(EngineHttps, AnHttpsPageAndItsSecureReferencesLandUnderTheirHttpsUrls) {
  const std::string mixed = plain_.Url("/mixed.gif");
  secure_.Route("/d/page.htm", Body("<html><img src=\"pic.gif\"><img src=\"/top.jpg\"><img src=\"" + mixed +
                                    "\"><APPLET CODE=\"App.class\"></APPLET></html>"));
  secure_.Route("/d/pic.gif", Body(std::string(3000, 'g')));
  secure_.Route("/top.jpg", Body(std::string(9000, 'j')));
  secure_.Route("/d/App.class", Body("\xCA\xFE\xBA\xBE"));
  plain_.Route("/mixed.gif", Body("plain"));
  const std::string page = secure_.Url("/d/page.htm");
  ASSERT_EQ(page.rfind("https://127.0.0.1:", 0), 0u);
  module_.Queue.InsertLink(page, secure_.Url("/index.htm"));

  ASSERT_TRUE(WaitUntil([&] {
    module_.OnCacheChanged();
    return Idle();
  }));

  for (const char* path : {"/d/page.htm", "/d/pic.gif", "/top.jpg", "/d/App.class"}) {
    EXPECT_TRUE(store_.Contains(secure_.Url(path))) << path;
    EXPECT_EQ(secure_.Hits(path), 1u) << path;
  }
  // The http picture of the https page is never asked for.
  EXPECT_EQ(plain_.Hits("/mixed.gif"), 0u);
  EXPECT_FALSE(store_.Contains(mixed));
  EXPECT_EQ(Registered(), (std::set<std::string>{page, secure_.Url("/d/pic.gif"), secure_.Url("/top.jpg"),
                                                 secure_.Url("/d/App.class")}));
  EXPECT_TRUE(errors_.Texts().empty());
}

}  // namespace
}  // namespace velonix::testing
