// The reference parser on any page text, marker and delimiter set.
// Input: one byte choosing the marker and delimiters, then the page text
// (with a chosen marker: marker NUL delimiters NUL text).
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "prefetch/html_refs.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t choice = in.Byte();
  std::string marker = "SRC=\"";
  std::string delimiters = velonix::kDefaultDelimiters;
  if (choice % 4 == 1) marker = "APPLET CODE=\"";
  if (choice % 4 == 2) marker = "HREF=\"";
  if (choice % 4 == 3) {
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
  return 0;
}
