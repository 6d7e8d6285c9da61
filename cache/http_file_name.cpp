#include "cache/http_file_name.h"

#include "platform/error_sink.h"
#include "url/scheme_adapter.h"
#include "url/url_helpers.h"

namespace velonix {

std::string GetHttpFileName(const std::string& url, ErrorSink* errors) {
  try {
    const std::string t = TrimSpaces(url);
    std::string result = t.compare(0, 7, "http://") == 0 ? t.substr(7) : t;
    // "http://" alone would leave nothing to show.
    if (TrimSpaces(result).empty()) result = t;
    return result;
  } catch (...) {
    ReportErrorTo(errors, "GetHttpFileName");
    return std::string();
  }
}

std::string GetCachedListName(const std::string& url, ErrorSink* errors) {
  if (!IsSecureUrl(url)) return GetUrlFileName(url, errors);
  return SchemeUrlFileName(url, errors).empty() ? std::string() : url;
}

}  // namespace velonix
