// HTML reference extraction and URL joining: the program's own rules. There
// is no HTML parser here: a page is plain text and only the exact marker
// texts ("SRC=\"", "APPLET CODE=\"") count, found without regard to letter
// case (prefetch/page_parts.h reads the parts of today's pages beside them).
// Stateless and thread-safe; on worker threads they are called through the
// slot's wrappers.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace velonix {

class ErrorSink;

inline constexpr const char* kDefaultDelimiters = "\">?#";

// An ordered list of references whose keys compare without regard to letter
// case: adding a value whose key is already present changes nothing.
class ReferenceList {
 public:
  // True when added.
  bool Add(const std::string& value);
  [[nodiscard]] const std::vector<std::string>& values() const { return values_; }
  [[nodiscard]] std::size_t size() const { return values_.size(); }
  void Clear();

 private:
  std::vector<std::string> values_;
  std::unordered_set<std::string> keys_;  // lower-cased
};

// Collects the values following `marker` in `text` into `list`. False when the
// text is not longer than the marker.
bool ParseHTML(const std::string& text, const std::string& marker, ReferenceList& list,
               const std::string& delimiters = kDefaultDelimiters);
// The text without characters 9 to 13.
std::string StripChars(const std::string& text);
// Joins a reference to the page's URL (the program's own joining rules).
std::string CombineUrl(const std::string& page_url, const std::string& reference,
                       ErrorSink* errors = nullptr);
std::string ReverseString(const std::string& text, ErrorSink* errors = nullptr);

// CombineUrl for a page of either scheme: a relative reference of an https
// page gives an https URL; an absolute http:// or (on an https page)
// https:// reference is kept as it is.
std::string SchemeCombineUrl(const std::string& page_url, const std::string& reference,
                             ErrorSink* errors = nullptr);

// The URL a worker loads for a reference of page_url, or empty when it must
// not: an http URL embedded in an https page is mixed content, which the
// browser blocks or upgrades, so loading it would only waste a transfer.
std::string LoadableReference(const std::string& page_url, const std::string& reference,
                              ErrorSink* errors = nullptr);

}  // namespace velonix
