#include "platform/net_address.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace velonix {
namespace {

// Sets or clears environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    if (const char* old = std::getenv(name)) {
      saved_.push_back({name, std::string(old)});
    } else {
      saved_.push_back({name, std::nullopt});
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(NetAddress, ReadsAddressesAndProxySettingsAsUsersWriteThem) {
  // host:port parsing: text, default port; expected host and port, or refused.
  struct ParseRow {
    const char* text;
    std::uint16_t default_port;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  };
  const std::vector<ParseRow> parse_rows = {
      {"example.com", 80, "example.com", 80},
      {"Example.COM:8080", 80, "example.com", 8080},
      {"127.0.0.1:8137", 0, "127.0.0.1", 8137},
      {"[::1]", 443, "::1", 443},
      {"[::1]:81", 80, "::1", 81},
      {"[FE80::1]:65535", 80, "fe80::1", 65535},
      {"example.com", 0, nullptr, 0},  // a port is required
      {"", 80, nullptr, 0},
      {":80", 80, nullptr, 0},
      {"[]:80", 80, nullptr, 0},
      {"host:", 80, nullptr, 0},
      {"host:0", 80, nullptr, 0},
      {"host:65536", 80, nullptr, 0},
      {"host:80a", 80, nullptr, 0},
      {"host:-1", 80, nullptr, 0},
      {"::1", 80, nullptr, 0},  // a bare IPv6 address needs brackets
      {"[::1", 80, nullptr, 0},
      {"[::1]x", 80, nullptr, 0},
      {"[not-v6]:80", 80, nullptr, 0},
      {"user@host", 80, nullptr, 0},
      {"host/path", 80, nullptr, 0},
      {"ho st", 80, nullptr, 0},
      {"host\r\nX: y", 80, nullptr, 0},
      {"host\t", 80, nullptr, 0},
      {"ho\x7fst", 80, nullptr, 0},
      {"host?q", 80, nullptr, 0},
      {"host#f", 80, nullptr, 0},
  };
  for (const auto& row : parse_rows) {
    SCOPED_TRACE(std::string("ParseHostPort(\"") + row.text + "\", " + std::to_string(row.default_port) +
                 ")");
    const auto got = ParseHostPort(row.text, row.default_port);
    if (!row.host) {
      EXPECT_FALSE(got.has_value()) << "accepted as " << (got ? FormatHostPort(*got) : "");
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->host, row.host);
    EXPECT_EQ(got->port, row.port);
  }
  EXPECT_EQ(ParseHostPort("127.0.0.1:0", 0, true)->port, 0) << "port 0 when allowed";
  EXPECT_EQ(FormatHostPort({"::1", 8137}), "[::1]:8137");
  EXPECT_EQ(FormatHostPort({"127.0.0.1", 8137}), "127.0.0.1:8137");
  for (const auto& [scheme, port] : std::vector<std::pair<const char*, std::uint16_t>>{
           {"http", 80}, {"HTTPS", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 0}, {"", 0}}) {
    EXPECT_EQ(DefaultPort(scheme), port) << "DefaultPort(\"" << scheme << "\")";
  }

  // The loopback test.
  const std::vector<std::pair<const char*, bool>> loopback_rows = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"LocalHost.", true},
      {"x.localhost", true},
      {"a.B.Localhost", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.255", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::FFFF:127.9.9.9]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"", false},
      {"0.0.0.0", false},
      {"128.0.0.1", false},
      {"127.0.0", false},
      {"127.0.0.1.5", false},
      {"127.0.0.256", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"example.com", false},
      {"localhost.com", false},
      {"notlocalhost", false},
      {".localhost", false},
  };
  for (const auto& [host, loopback] : loopback_rows)
    EXPECT_EQ(IsLoopbackHost(host), loopback) << "IsLoopbackHost(\"" << host << "\")";

  // no_proxy matching: host, port, list.
  struct NoProxyRow {
    const char* host;
    std::uint16_t port;
    const char* list;
    bool bypass;
  };
  const std::vector<NoProxyRow> no_proxy_rows = {
      {"example.com", 80, "", false},
      {"example.com", 80, "*", true},
      {"example.com", 80, "other.org, *", true},
      {"example.com", 80, "example.com", true},
      {"EXAMPLE.com", 80, "Example.COM", true},
      {"example.com.", 80, "example.com", true},
      {"www.example.com", 80, "example.com", true},
      {"www.example.com", 80, ".example.com", true},
      {"example.com", 80, ".example.com", true},
      {"www.example.com", 80, "*.example.com", true},
      {"badexample.com", 80, "example.com", false},
      {"example.org", 80, "example.com", false},
      {"example.com", 8080, "example.com:8080", true},
      {"example.com", 80, "example.com:8080", false},
      {"example.com", 80, "example.com:http", false},
      {"example.com", 80, " other.org ,  example.com ", true},
      {"example.com", 80, "other.org example.com", true},
      {"example.com", 80, ",,", false},
      {"127.0.0.1", 8080, "localhost,127.0.0.1", true},
      {"127.0.0.2", 80, "127.0.0.1", false},
      {"10.0.0.1", 80, "0.0.1", false},  // addresses never match as name suffixes
      {"10.1.2.3", 80, "10.0.0.0/8", true},
      {"11.1.2.3", 80, "10.0.0.0/8", false},
      {"192.168.1.77", 80, "192.168.1.64/26", true},
      {"192.168.1.200", 80, "192.168.1.64/26", false},
      {"10.1.2.3", 80, "10.0.0.0/33", false},
      {"[::1]", 80, "::1", true},
      {"::1", 80, "[::1]", true},
      {"[::1]", 81, "[::1]:81", true},
      {"[::1]", 80, "[::1]:81", false},
      {"[0:0::1]", 80, "::1", true},
      {"fd12:3456::1", 80, "fc00::/7", true},
      {"fe80::1", 80, "fc00::/7", false},
      {"FD00::1", 80, "FC00::/7", true},
      {"[::1]", 80, "127.0.0.1", false},
      {"localhost", 80, "127.0.0.1", false},
      {"localhost", 80, "LOCALHOST:80", true},
      {"localhost", 8137, "localhost:80", false},
  };
  for (const auto& row : no_proxy_rows) {
    EXPECT_EQ(NoProxyMatches(row.host, row.port, row.list), row.bypass)
        << "NoProxyMatches(\"" << row.host << "\", " << row.port << ", \"" << row.list << "\")";
  }

  // Environment reading: lower-case name first, then upper-case.
  struct EnvRow {
    const char* lower;
    const char* upper;
    const char* expected;
  };
  const std::vector<EnvRow> env_rows = {
      {nullptr, nullptr, ""},
      {"http://lower:1", nullptr, "http://lower:1"},
      {nullptr, "http://upper:2", "http://upper:2"},
      {"http://lower:1", "http://upper:2", "http://lower:1"},
      {"", "http://upper:2", "http://upper:2"},
      {"", "", ""},
  };
  for (const auto& row : env_rows) {
    for (const auto& [lower, upper] : std::vector<std::pair<const char*, const char*>>{
             {"http_proxy", "HTTP_PROXY"}, {"https_proxy", "HTTPS_PROXY"}, {"no_proxy", "NO_PROXY"}}) {
      ScopedEnv env;
      env.Set(lower, row.lower);
      env.Set(upper, row.upper);
      const std::string got = std::string(lower) == "http_proxy"    ? HttpProxyFromEnvironment()
                              : std::string(lower) == "https_proxy" ? HttpsProxyFromEnvironment()
                                                                    : NoProxyFromEnvironment();
      EXPECT_EQ(got, row.expected) << lower << "=" << (row.lower ? row.lower : "(unset)") << " " << upper
                                   << "=" << (row.upper ? row.upper : "(unset)");
    }
  }

  EXPECT_EQ(AsciiLower("MiXeD-Case_0.9"), "mixed-case_0.9");
  EXPECT_EQ(AsciiLower("\xC3\x84"), "\xC3\x84") << "bytes above ASCII stay";
  EXPECT_TRUE(EqualsNoCase("Content-Length", "content-length"));
  EXPECT_FALSE(EqualsNoCase("Content-Length", "content-lengt"));
}

TEST(NetAddress, ReadsAnUpstreamProxyAndItsLoginAsCurlDoes) {
  struct Row {
    const char* text;
    const char* host;  // nullptr: refused
    std::uint16_t port;
    const char* user;
    const char* password;
    const char* authorization;
  };
  const std::vector<Row> rows = {
      {"proxy.example:3128", "proxy.example", 3128, "", "", ""},
      {"  http://Proxy.Example:3128/  ", "proxy.example", 3128, "", "", ""},
      {"HTTP://proxy.example", "proxy.example", 80, "", "", ""},
      {"http://[::1]:8080/", "::1", 8080, "", "", ""},
      {"http://user:pw@proxy.example:3128", "proxy.example", 3128, "user", "pw", "Basic dXNlcjpwdw=="},
      // Percent-encoded bytes of the login are decoded; the last "@" ends it.
      {"http://us%65r:p%40ss%20w%3Ard@proxy.example:3128/", "proxy.example", 3128, "user", "p@ss w:rd",
       "Basic dXNlcjpwQHNzIHc6cmQ="},
      {"http://user:p@ss@proxy.example:3128", "proxy.example", 3128, "user", "p@ss", "Basic dXNlcjpwQHNz"},
      {"http://user@proxy.example:3128", "proxy.example", 3128, "user", "", "Basic dXNlcjo="},
      {"http://:pw@proxy.example:3128", "proxy.example", 3128, "", "pw", "Basic OnB3"},
      {"http://user:100%@proxy.example:3128", "proxy.example", 3128, "user", "100%", "Basic dXNlcjoxMDAl"},
      {"http://@proxy.example:3128", "proxy.example", 3128, "", "", ""},
      {"", nullptr, 0, "", "", ""},
      {"   ", nullptr, 0, "", "", ""},
      {"https://proxy.example:3128", nullptr, 0, "", "", ""},
      {"socks5://proxy.example:1080", nullptr, 0, "", "", ""},
      {"http://proxy.example:99999", nullptr, 0, "", "", ""},
      {"http://user:pw@", nullptr, 0, "", "", ""},
      {"http://pro xy:3128", nullptr, 0, "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("ParseUpstreamProxy(\"") + row.text + "\")");
    const auto got = ParseUpstreamProxy(row.text, "localhost");
    if (!row.host) {
      EXPECT_FALSE(got.has_value()) << "accepted as " << (got ? FormatHostPort({got->host, got->port}) : "");
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->host, row.host);
    EXPECT_EQ(got->port, row.port);
    EXPECT_EQ(got->user, row.user);
    EXPECT_EQ(got->password, row.password);
    EXPECT_EQ(got->no_proxy, "localhost");
    EXPECT_EQ(ProxyAuthorization(*got), row.authorization);
  }

  ScopedEnv env;
  env.Set("http_proxy", "http://me:secret@127.0.0.1:3128");
  env.Set("no_proxy", "example.com");
  const auto from_environment = UpstreamFromEnvironment();
  ASSERT_TRUE(from_environment.has_value());
  EXPECT_EQ(FormatHostPort({from_environment->host, from_environment->port}), "127.0.0.1:3128");
  EXPECT_EQ(from_environment->no_proxy, "example.com");
  EXPECT_EQ(ProxyAuthorization(*from_environment), "Basic bWU6c2VjcmV0");
  env.Set("http_proxy", nullptr);
  env.Set("HTTP_PROXY", nullptr);
  EXPECT_FALSE(UpstreamFromEnvironment().has_value());
}

}  // namespace
}  // namespace velonix
