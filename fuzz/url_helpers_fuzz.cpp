// The URL helpers on any bytes: the host part, the file part, joining a link
// to its page, and trimming a query. Input: page URL NUL link.
#include <string>

#include "fuzz/fuzz_support.h"
#include "harvest/trim_url_query.h"
#include "prefetch/html_refs.h"
#include "url/url_helpers.h"

using velonix::fuzz::Input;

namespace {

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void CheckHostAndFile(const std::string& url) {
  const std::string host = velonix::GetUrlHostName(url);
  // The host part is a piece of the URL (with the "/" added when it has none),
  // from its "http://" on, and always ends with that "/".
  const std::size_t scheme = url.find("http://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme;
  FUZZ_CHECK(!host.empty() && host.back() == '/');
  FUZZ_CHECK((url + "/").compare(start, host.size(), host) == 0);
  if (scheme != std::string::npos) FUZZ_CHECK(StartsWith(host, "http://"));

  const std::string file = velonix::GetUrlFileName(url);
  if (url.size() <= host.size()) {
    FUZZ_CHECK(file.empty());
  } else {
    FUZZ_CHECK(file == url.substr(host.size()));
    // Where the URL starts with its host part, the two parts make the URL.
    if (StartsWith(url, host)) FUZZ_CHECK(host + file == url);
  }
}

void CheckJoin(const std::string& base, const std::string& link) {
  const std::string checked = velonix::CheckUrlFileName(base, link);
  if (StartsWith(link, "http://")) {
    FUZZ_CHECK(checked == link);
  } else {
    // One "/" where both bring one, else the two side by side.
    const bool doubled = StartsWith(link, "/") && EndsWith(base, "/");
    FUZZ_CHECK(checked == (doubled ? base.substr(0, base.size() - 1) : base) + link);
  }

  const std::string combined = velonix::CombineUrl(base, link);
  if (StartsWith(link, "http://")) {
    FUZZ_CHECK(combined == link);
  } else if (StartsWith(link, "/")) {
    FUZZ_CHECK(combined == velonix::GetUrlHostName(base) + link.substr(1));
  } else {
    // The leading dots go, then one "/"; what is left ends the result, after
    // a head that is the page URL cut after one of its "/" (or all of it + "/").
    std::string rel = link.substr(
        link.find_first_not_of('.') == std::string::npos ? link.size() : link.find_first_not_of('.'));
    if (StartsWith(rel, "/")) rel.erase(0, 1);
    FUZZ_CHECK(EndsWith(combined, rel));
    const std::string head = combined.substr(0, combined.size() - rel.size());
    FUZZ_CHECK(!head.empty() && head.back() == '/');
    FUZZ_CHECK(StartsWith(base + "/", head));
  }
}

void CheckTrim(const std::string& url) {
  const std::string trimmed = velonix::TrimUrlQuery(url);
  FUZZ_CHECK(StartsWith(url, trimmed));
  FUZZ_CHECK(trimmed.find('?') == std::string::npos);
  if (url.find('?') == std::string::npos) {
    FUZZ_CHECK(trimmed.find('#') == std::string::npos);
    FUZZ_CHECK(trimmed.size() == std::min(url.size(), url.find('#')));
  } else {
    FUZZ_CHECK(trimmed.size() == url.find('?'));
  }

  const std::string spaces = velonix::TrimSpaces(url);
  FUZZ_CHECK(url.find(spaces) != std::string::npos);
  FUZZ_CHECK(spaces.empty() || (spaces.front() != ' ' && spaces.back() != ' '));
  if (url.find_first_not_of(' ') == std::string::npos) FUZZ_CHECK(spaces.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::string base = in.Part();
  const std::string link = in.Rest();
  CheckHostAndFile(base);
  CheckHostAndFile(link);
  CheckJoin(base, link);
  CheckTrim(base);
  CheckTrim(link);
  return 0;
}
