// The page scope record on any bytes: the key a page URL is kept under, and
// the table's bound and rule. Input: one byte of scope, then URLs split by NUL.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/page_scopes.h"

using velonix::AddressScope;
using velonix::PageScopes;
using velonix::fuzz::Input;

namespace {

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

void CheckKey(const std::string& url) {
  const std::string key = PageScopes::KeyOf(url);
  if (key.empty()) return;
  // A web URL's own scheme, in lower case, with a path and nothing after it.
  FUZZ_CHECK(StartsWith(key, "http://") || StartsWith(key, "https://"));
  FUZZ_CHECK(key.size() <= PageScopes::kMaxKeyLength);
  FUZZ_CHECK(key.find_first_of("?#") == std::string::npos);
  FUZZ_CHECK(key.find('/', key.find("://") + 3) != std::string::npos);
  // A key is its own key, and what follows the path changes nothing.
  FUZZ_CHECK(PageScopes::KeyOf(key) == key);
  FUZZ_CHECK(PageScopes::KeyOf(url + "?q#f") == PageScopes::KeyOf(url.substr(0, url.find_first_of("?#"))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const auto scope = static_cast<AddressScope>(in.Byte() % 5);
  PageScopes scopes;
  std::vector<std::string> urls;
  while (!in.empty() && urls.size() < 64) urls.push_back(in.Part());
  for (const std::string& url : urls) {
    CheckKey(url);
    scopes.Record(url, scope);
    const auto found = scopes.Find(url);
    FUZZ_CHECK(found.has_value() == !PageScopes::KeyOf(url).empty());
    // Once public, a page stays public.
    scopes.Record(url, AddressScope::Public);
    FUZZ_CHECK(scopes.ScopeOfPage(url) == AddressScope::Public);
    scopes.Record(url, AddressScope::Loopback);
    FUZZ_CHECK(scopes.ScopeOfPage(url) == AddressScope::Public);
  }
  FUZZ_CHECK(scopes.Size() <= urls.size());
  FUZZ_CHECK(scopes.Size() <= PageScopes::kMaxEntries);
  return 0;
}
