// Answers the end-to-end tests' origins give: pages, a picture, a 404.
#pragma once

#include <string>

#include "support/origin_server.h"

namespace velonix::testing {

inline OriginResponse HtmlPage(const std::string& body, const std::string& cache_control = {}) {
  OriginResponse r;
  r.body = body;
  r.headers = {{"Content-Type", "text/html"}};
  if (!cache_control.empty()) r.headers.emplace_back("Cache-Control", cache_control);
  return r;
}

// A whole 1x1 GIF: Firefox does not draw the shortest one Chromium takes.
inline OriginResponse GifImage() {
  OriginResponse r;
  r.body = std::string(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00\x2c\x00"
      "\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
      43);
  r.headers = {{"Content-Type", "image/gif"}};
  return r;
}

inline OriginResponse PlainNoStore(const std::string& body) {
  OriginResponse r;
  r.headers = {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}};
  r.body = body;
  return r;
}

inline OriginResponse NotFound() {
  OriginResponse r;
  r.status = 404;
  r.reason = "Not Found";
  return r;
}

}  // namespace velonix::testing
