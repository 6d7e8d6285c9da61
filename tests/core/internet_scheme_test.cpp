#include <gtest/gtest.h>

#include "platform/fake/fake_internet.h"
#include "platform/internet.h"

namespace velonix {
namespace {

TEST(InternetSchemeOf, GivesThePortAndFlagsOfATransfer) {
  struct Row {
    const char* url;
    std::uint16_t port;
    std::uint32_t flags;
    std::size_t prefix;
  };
  const Row rows[] = {
      {"https://srv/a.htm", 443, INTERNET_FLAG_SECURE, 8},
      {"HTTPS://srv/a.htm", 443, INTERNET_FLAG_SECURE, 8},
      {"http://srv/a.htm", 80, 0, 7},
      {"Http://srv/", 80, 0, 7},
      {"https:/srv", 80, 0, 0},
      {"ftp://srv/", 80, 0, 0},
      {"", 80, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const InternetScheme scheme = InternetSchemeOf(row.url);
    EXPECT_EQ(scheme.port, row.port);
    EXPECT_EQ(scheme.flags, row.flags);
    EXPECT_EQ(scheme.prefix, row.prefix);
  }
  EXPECT_EQ(INTERNET_FLAG_SECURE, 0x00800000u);
  EXPECT_EQ(INTERNET_DEFAULT_HTTPS_PORT, 443);
}

TEST(FakeInternet, ASecureRequestIsScriptedByItsHttpsUrlAndRecordsItsFlags) {
  FakeInternet net;
  net.SetResponse("https://srv/a.htm", FakeInternet::Page("secure"));
  net.SetResponse("http://srv/a.htm", FakeInternet::Page("plain"));
  const auto session = net.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
  for (const std::uint32_t flags : {INTERNET_FLAG_SECURE, 0u}) {
    const auto connection = net.InternetConnect(
        session, "srv", flags != 0 ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT,
        INTERNET_SERVICE_HTTP);
    const auto request = net.HttpOpenRequest(connection, "GET", "a.htm", "*/*", flags);
    ASSERT_TRUE(net.HttpSendRequest(request));
    char buffer[64];
    std::uint32_t n = 0;
    ASSERT_TRUE(net.InternetReadFile(request, buffer, sizeof buffer, &n));
    EXPECT_EQ(std::string(buffer, n), flags != 0 ? "secure" : "plain");
    net.InternetCloseHandle(connection);
    net.InternetCloseHandle(request);
  }
  ASSERT_EQ(net.Transfers().size(), 2u);
  EXPECT_EQ(net.Transfers()[0].flags, INTERNET_FLAG_SECURE);
  EXPECT_EQ(net.Transfers()[0].port, INTERNET_DEFAULT_HTTPS_PORT);
  EXPECT_EQ(net.Transfers()[1].flags, 0u);
  EXPECT_EQ(net.RequestedUrls(), (std::vector<std::string>{"https://srv/a.htm", "http://srv/a.htm"}));
}

}  // namespace
}  // namespace velonix
