#include "prefetch/html_refs.h"

#include "platform/error_sink.h"
#include "url/scheme_adapter.h"
#include "url/url_helpers.h"

namespace velonix {

namespace {

constexpr std::string_view kScheme = "http://";

void Report(ErrorSink* errors, std::string_view label) { ReportErrorTo(errors, label); }

// Strings are bytes: only the ASCII letters have a case.
char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Folded(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = FoldCase(c);
  return out;
}

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Position of needle in folded_text at or after from, needle already folded.
std::size_t FindFolded(const std::string& folded_text, const std::string& folded_needle, std::size_t from) {
  if (from > folded_text.size()) return std::string::npos;
  return folded_text.find(folded_needle, from);
}

}  // namespace

bool ReferenceList::Add(const std::string& value) {
  if (!keys_.insert(Folded(value)).second) return false;
  values_.push_back(value);
  return true;
}

void ReferenceList::Clear() {
  values_.clear();
  keys_.clear();
}

bool ParseHTML(const std::string& text, const std::string& marker, ReferenceList& list,
               const std::string& delimiters) {
  if (text.size() <= marker.size()) return false;
  // The set as given: an empty one lets every value run to the end of the text.
  const std::string delims = Folded(delimiters);
  std::string folded_text;
  std::string folded_marker;
  try {
    folded_text = Folded(text);
    folded_marker = Folded(marker);
  } catch (...) {
    return true;
  }
  std::size_t p = FindFolded(folded_text, folded_marker, 0);
  while (p != std::string::npos) {
    std::size_t next_from = std::string::npos;
    try {
      p += marker.size();
      std::size_t k = 0;
      while (p + k < text.size() && delims.find(folded_text[p + k]) == std::string::npos) ++k;
      const std::string value = StripChars(text.substr(p, k));
      if (!value.empty()) list.Add(value);
      next_from = p + k + 1;
    } catch (...) {
      // A fault in one value does not end the search.
      next_from = p + 1;
    }
    p = FindFolded(folded_text, folded_marker, next_from);
  }
  return true;
}

std::string StripChars(const std::string& text) {
  std::string out;
  try {
    out.reserve(text.size());
    for (const char c : text) {
      const auto code = static_cast<unsigned char>(c);
      if (code < 9 || code > 13) out += c;
    }
  } catch (...) {
  }
  return out;
}

std::string ReverseString(const std::string& text, ErrorSink* errors) {
  try {
    return std::string(text.rbegin(), text.rend());
  } catch (...) {
    Report(errors, "ReverseString");
    return std::string();
  }
}

std::string CombineUrl(const std::string& page_url, const std::string& reference, ErrorSink* errors) {
  try {
    if (StartsWith(reference, kScheme)) return reference;
    std::string head;
    std::string rel;
    if (StartsWith(reference, "/")) {
      head = GetUrlHostName(page_url, errors);
      rel = reference.substr(1);
    } else {
      head = page_url;
      rel = reference;
      do {
        // Drop the last segment and its "/", unless that "/" is part of the
        // "//" after the scheme: a bare server keeps its name.
        std::string reversed = ReverseString(head, errors);
        const std::size_t p1 = reversed.find('/');
        const std::size_t p2 = reversed.find("//");
        if (p1 != std::string::npos && p1 != p2) reversed.erase(0, p1 + 1);
        head = ReverseString(reversed, errors);
        if (StartsWith(rel, ".")) rel.erase(0, 1);
      } while (StartsWith(rel, "."));
      if (StartsWith(rel, "/")) rel.erase(0, 1);
    }
    if (head.empty() || head.back() != '/') head += '/';
    return head + rel;
  } catch (...) {
    Report(errors, "CombineUrl");
    return std::string();
  }
}

std::string SchemeCombineUrl(const std::string& page_url, const std::string& reference, ErrorSink* errors) {
  if (!IsSecureUrl(page_url)) return CombineUrl(page_url, reference, errors);
  if (StartsWith(reference, kScheme) || IsSecureUrl(reference)) return reference;
  return Secured(CombineUrl(ToHelperForm(page_url), reference, errors));
}

std::string LoadableReference(const std::string& page_url, const std::string& reference, ErrorSink* errors) {
  std::string url = SchemeCombineUrl(page_url, reference, errors);
  if (IsSecureUrl(page_url) && StartsWith(url, kScheme)) url.clear();
  return url;
}

}  // namespace velonix
