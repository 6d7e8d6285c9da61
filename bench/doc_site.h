// The documentation site of the real-site benchmarks: a folder served as a
// static host serves it (80 ms before each answer, validators, max-age=600,
// gzip for text when allowed; the origin server sets TCP_NODELAY).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/http_cache_rules.h"
#include "support/origin_server.h"

namespace velonix::bench {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string TypeOf(const std::string& path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html";
  if (ext == ".css") return "text/css";
  if (ext == ".js") return "text/javascript";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".txt") return "text/plain";
  return "application/octet-stream";
}

// "/a/../b/./c" -> "/b/c".
inline std::string NormalisedPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (part != "." && !part.empty()) {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// A request's path, origin-form or absolute-form, without its query and
// fragment, normalised: it cannot leave the site's folder.
inline std::string SitePath(const std::string& target) {
  std::string path = target.substr(0, target.find_first_of("?#"));
  if (path.find("://") != std::string::npos) path = path.substr(path.find('/', path.find("://") + 3));
  return NormalisedPath(path);
}

// The answer for a path of SitePath under root; none for what is not a file.
inline std::optional<testing::OriginResponse> ServeSiteFile(const std::filesystem::path& root,
                                                            const std::string& path, bool gzip) {
  const std::filesystem::path file = root / path.substr(1);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  testing::OriginResponse response;
  response.body = ReadFile(file);
  response.delay = std::chrono::milliseconds(80);
  const std::string type = TypeOf(path);
  response.headers = {{"Content-Type", type},
                      {"Cache-Control", "max-age=600"},
                      {"Last-Modified", FormatHttpDate(st.st_mtime)},
                      {"ETag", "\"" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtime) + "\""}};
  const bool text = type.rfind("text/", 0) == 0 || type == "image/svg+xml";
  if (gzip && text) response.codings = {"gzip"};
  return response;
}

}  // namespace velonix::bench
