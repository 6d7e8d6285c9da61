// The reference parsers on any page text: the program's markers, the parts of
// today's pages, stylesheets, srcsets and media queries.
// Input: one byte choosing what is read, then
//   0-2  the page text (markers SRC=", APPLET CODE=", HREF=")
//   3    marker NUL delimiters NUL text
//   4    two screen bytes, then the page text (PageParts)
//   5    two screen bytes, then the stylesheet text (StylesheetParts)
//   6    two screen bytes, then srcset NUL sizes NUL src (the pick)
//   7    two screen bytes, then a media query list or a length
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "prefetch/html_refs.h"
#include "prefetch/page_parts.h"
#include "prefetch/srcset.h"

using velonix::fuzz::Input;

namespace {

std::string Folded(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::size_t CountFolded(const std::string& text, const std::string& marker) {
  if (marker.empty()) return text.size() + 1;
  std::size_t n = 0;
  for (std::size_t p = text.find(marker); p != std::string::npos; p = text.find(marker, p + 1)) ++n;
  return n;
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

velonix::ScreenMetrics ScreenFrom(Input& in) {
  velonix::ScreenMetrics screen;
  screen.device_pixel_ratio = (in.Byte() % 40 + 1) / 10.0;
  screen.viewport_width = 16.0 * (in.Byte() + 1);
  return screen;
}

// What every part a worker may load looks like.
void CheckReference(const std::string& reference) {
  FUZZ_CHECK(!reference.empty());
  // Asked for as the browser asks: no spaces, controls or bytes beyond
  // ASCII (they are percent-encoded), no fragment.
  for (const char c : reference) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte > 0x20 && byte < 0x7F && c != '"' && c != '<' && c != '>' && c != '#');
  }
  const std::string folded = Folded(reference);
  for (const char* scheme : {"data:", "javascript:", "blob:", "about:", "mailto:"})
    FUZZ_CHECK(folded.compare(0, std::string(scheme).size(), scheme) != 0);
  for (const char* base : {"http://srv/d/p.htm", "https://srv/d/p.htm?q=1"}) {
    const std::string url = velonix::PartUrl(base, reference);
    if (url.empty()) continue;
    FUZZ_CHECK(url.compare(0, 7, "http://") == 0 || url.compare(0, 8, "https://") == 0);
    // An https page's parts are never plain http.
    if (base[4] == 's') FUZZ_CHECK(url.compare(0, 7, "http://") != 0);
  }
}

void Markers(std::uint8_t choice, Input& in) {
  std::string marker = "SRC=\"";
  std::string delimiters = velonix::kDefaultDelimiters;
  if (choice == 1) marker = "APPLET CODE=\"";
  if (choice == 2) marker = "HREF=\"";
  if (choice == 3) {
    marker = in.Part();
    delimiters = in.Part();
  }
  const std::string text = in.Rest();

  velonix::ReferenceList list;
  const bool parsed = velonix::ParseHTML(text, marker, list, delimiters);
  FUZZ_CHECK(parsed == (text.size() > marker.size()));
  if (!parsed) FUZZ_CHECK(list.size() == 0);

  const std::string folded_text = Folded(text);
  const std::string folded_delimiters = Folded(delimiters);
  std::set<std::string> keys;
  for (const std::string& value : list.values()) {
    FUZZ_CHECK(!value.empty());
    for (char c : value) {
      const auto code = static_cast<unsigned char>(c);
      FUZZ_CHECK(code < 9 || code > 13);
      FUZZ_CHECK(folded_delimiters.find(Folded(std::string(1, c))) == std::string::npos);
    }
    FUZZ_CHECK(keys.insert(Folded(value)).second);  // no two values alike but for case
  }
  FUZZ_CHECK(list.size() <= CountFolded(folded_text, Folded(marker)));
  // Adding a value already there, in another case, changes nothing.
  if (!list.values().empty()) {
    const std::size_t before = list.size();
    FUZZ_CHECK(!list.Add(Folded(list.values().front())));
    FUZZ_CHECK(list.size() == before);
  }

  const std::string stripped = velonix::StripChars(text);
  FUZZ_CHECK(stripped.size() <= text.size());
  FUZZ_CHECK(velonix::StripChars(stripped) == stripped);
  FUZZ_CHECK(velonix::ReverseString(velonix::ReverseString(text)) == text);
}

void Page(Input& in) {
  const velonix::ScreenMetrics screen = ScreenFrom(in);
  const std::string text = in.Rest();
  const std::vector<velonix::PagePart> parts = velonix::PageParts(text, screen);
  // At most one part a tag.
  FUZZ_CHECK(parts.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '<')));
  for (const velonix::PagePart& part : parts) CheckReference(part.reference);
}

void Stylesheet(Input& in) {
  const velonix::ScreenMetrics screen = ScreenFrom(in);
  const std::string text = in.Rest();
  const std::vector<std::string> parts = velonix::StylesheetParts(text, screen);
  // Each part comes of a url(, an image-set( or an @-rule.
  const auto opens = static_cast<std::size_t>(std::count(text.begin(), text.end(), '('));
  const auto ats = static_cast<std::size_t>(std::count(text.begin(), text.end(), '@'));
  FUZZ_CHECK(parts.size() <= opens + ats);
  for (const std::string& part : parts) CheckReference(part);
}

void Pick(Input& in) {
  using Descriptor = velonix::SrcsetCandidate::Descriptor;
  const velonix::ScreenMetrics screen = ScreenFrom(in);
  const std::string srcset = in.Part();
  const std::string sizes = in.Part();
  const std::string src = in.Part();
  const std::vector<velonix::SrcsetCandidate> candidates = velonix::ParseSrcset(srcset);
  bool has_width = false;
  bool has_1x = false;
  for (const velonix::SrcsetCandidate& c : candidates) {
    FUZZ_CHECK(!c.url.empty());
    FUZZ_CHECK(c.url.front() != ',' && c.url.back() != ',');
    for (const char ch : c.url) FUZZ_CHECK(!IsHtmlSpace(ch));
    FUZZ_CHECK(std::isfinite(c.value) && c.value >= 0);
    if (c.descriptor == Descriptor::kWidth) FUZZ_CHECK(c.value >= 1 && c.value == std::floor(c.value));
    has_width = has_width || c.descriptor == Descriptor::kWidth;
    has_1x = has_1x || (c.descriptor == Descriptor::kDensity && c.value == 1);
  }
  const double size = velonix::SourceSizePx(sizes, screen);
  FUZZ_CHECK(std::isfinite(size) && size >= 0);

  // The pick, against the rule worked out here: the smallest density at
  // least the ratio, else the largest.
  std::vector<velonix::SrcsetCandidate> all = candidates;
  if (!src.empty() && !has_1x && !has_width) all.push_back({src, Descriptor::kNone, 0});
  const std::string picked = velonix::PickSrcset(srcset, sizes, src, screen);
  FUZZ_CHECK(picked.empty() == all.empty());
  if (all.empty()) return;
  const auto density = [&](const velonix::SrcsetCandidate& c) {
    if (c.descriptor == Descriptor::kDensity) return c.value;
    if (c.descriptor == Descriptor::kWidth) return size > 0 ? c.value / size : INFINITY;
    return 1.0;
  };
  const double dpr = screen.device_pixel_ratio;
  bool enough = false;
  double target = 0;
  for (const velonix::SrcsetCandidate& c : all) {
    if (density(c) >= dpr) enough = true;
  }
  bool first = true;
  for (const velonix::SrcsetCandidate& c : all) {
    const double d = density(c);
    if (enough && d < dpr) continue;
    if (first || (enough ? d < target : d > target)) target = d;
    first = false;
  }
  std::string expected;
  for (const velonix::SrcsetCandidate& c : all) {
    if (density(c) == target) {
      expected = c.url;
      break;
    }
  }
  FUZZ_CHECK(picked == expected);
}

void Media(Input& in) {
  const velonix::ScreenMetrics screen = ScreenFrom(in);
  const std::string text = in.Rest();
  velonix::MediaMatches(text, screen);
  if (const auto px = velonix::CssLengthPx(text, screen)) FUZZ_CHECK(std::isfinite(*px));
  // A query and its negation never both hold.
  if (text.find(',') == std::string::npos && velonix::MediaMatches(text, screen))
    FUZZ_CHECK(!velonix::MediaMatches("not (" + text + ")", screen));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t choice = in.Byte() % 8;
  switch (choice) {
    case 4:
      Page(in);
      break;
    case 5:
      Stylesheet(in);
      break;
    case 6:
      Pick(in);
      break;
    case 7:
      Media(in);
      break;
    default:
      Markers(choice, in);
      break;
  }
  return 0;
}
