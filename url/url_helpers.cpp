#include "url/url_helpers.h"

#include "platform/error_sink.h"

namespace velonix {

namespace {

constexpr std::string_view kScheme = "http://";

void Report(ErrorSink* errors, std::string_view label) { ReportErrorTo(errors, label); }

}  // namespace

std::string GetUrlHostName(const std::string& url, ErrorSink* errors) {
  try {
    std::string s = url;
    const std::size_t found = s.find(kScheme);
    const std::size_t start = found == std::string::npos ? 0 : found;
    // Without "http://" the search still skips the first seven characters, so
    // "a.b/c" is not split at its early "/".
    const std::size_t from = start + kScheme.size();
    std::size_t pos = s.find('/', from);
    if (pos == std::string::npos) {
      s += '/';
      pos = s.find('/', from);
    }
    if (pos == std::string::npos) pos = s.size() - 1;
    return s.substr(start, pos - start + 1);
  } catch (...) {
    Report(errors, "GetUrlHostName");
    return std::string();
  }
}

std::string GetUrlFileName(const std::string& url, ErrorSink* errors) {
  try {
    const std::string host = GetUrlHostName(url, errors);
    // The last (length of url - length of host) characters.
    if (url.size() <= host.size()) return std::string();
    return url.substr(host.size());
  } catch (...) {
    Report(errors, "GetUrlFileName");
    return std::string();
  }
}

std::string CheckUrlFileName(const std::string& base, const std::string& link, ErrorSink* errors) {
  try {
    if (link.compare(0, kScheme.size(), kScheme) == 0) return link;
    std::string head = base;
    if (!link.empty() && link.front() == '/' && !head.empty() && head.back() == '/') head.pop_back();
    return head + link;
  } catch (...) {
    Report(errors, "CheckUrlFileName");
    return link;
  }
}

std::string TrimSpaces(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace velonix
