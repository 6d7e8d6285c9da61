#include "harvest/file_type_lists.h"

#include "url/url_helpers.h"

namespace velonix {

namespace {

// A plain suffix test against a list of endings: no dot needed, case-sensitive;
// an address ending in "/" is a directory, an HTML page.
bool EndsWithAnyType(const std::string& url, const std::vector<std::string>& types) {
  if (!url.empty() && url.back() == '/') return true;
  for (const std::string& entry : types) {
    const std::string ending = TrimSpaces(entry);
    if (ending.empty() || ending.size() > url.size()) continue;
    if (url.compare(url.size() - ending.size(), ending.size(), ending) == 0) return true;
  }
  return false;
}

}  // namespace

long FileTypeLists::ExecPerserString(std::vector<std::string>& list, const std::string& text,
                                     char separator) {
  try {
    list.clear();
    long made = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(separator, start);
      if (end == std::string::npos) end = text.size();
      if (end > start) {
        list.push_back(text.substr(start, end - start));
        ++made;
      }
      start = end + 1;
    }
    return made;
  } catch (...) {
    ReportError("ExecPerserString");
    return 0;
  }
}

bool FileTypeLists::SetCacheableFile(const std::string& text) {
  try {
    CacheableFileTypes.clear();
    ExecPerserString(CacheableFileTypes, text, ',');
    return true;
  } catch (...) {
    ReportError("SetCacheableFile");
    return false;
  }
}

bool FileTypeLists::SetTextFile(const std::string& text) {
  try {
    TextFileTypes.clear();
    ExecPerserString(TextFileTypes, text, ',');
    return true;
  } catch (...) {
    ReportError("SetTextFile");
    return false;
  }
}

bool FileTypeLists::IsCacheableFile(const std::string& url) {
  try {
    return EndsWithAnyType(url, CacheableFileTypes);
  } catch (...) {
    ReportError("IsCacheableFile");
    return false;
  }
}

bool FileTypeLists::IsTextFile(const std::string& url) {
  try {
    return EndsWithAnyType(url, TextFileTypes);
  } catch (...) {
    ReportError("IsTextFile");
    return false;
  }
}

}  // namespace velonix
