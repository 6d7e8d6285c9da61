#include "cache/http_file_name.h"

#include "app/error_box.h"

namespace velonix {

namespace {

std::string TrimSpaces(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace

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

}  // namespace velonix
