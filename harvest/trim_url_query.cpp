#include "harvest/trim_url_query.h"

namespace velonix {

std::string TrimUrlQuery(const std::string& url) {
  try {
    // "?" is looked for first, so a "#" in front of a "?" stays.
    std::size_t p = url.find('?');
    if (p == std::string::npos) p = url.find('#');
    if (p == std::string::npos) return url;
    return url.substr(0, p);
  } catch (...) {
    return url;
  }
}

}  // namespace velonix
