/*
 * Formats one StatusFigures record as text in two shapes: separate lines for a window and a single
 * line for a tip. Both are built from the same small helpers for plurals and byte sizes, so their
 * wording and units agree. The functions only read the record and keep no state.
 */
#include "engine/status_lines.h"

#include <cstdio>

namespace velonix {

namespace {

// Only exactly 1 takes the singular: 0 gives "0 links".
std::string Count(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The reason's numeric value is the index, so the array needs an entry for each reason passed
// here.
std::string Dropped(const StatusFigures& f, DropReason reason) {
  return std::to_string(f.dropped[static_cast<std::size_t>(reason)]);
}

std::string StoreText(const LayerFigures& l) {
  return ByteText(l.store_bytes) + (l.store_limit == 0 ? " (no limit)" : " of " + ByteText(l.store_limit));
}

// Brings its own leading " at ", so an unknown address leaves no stray words in the line.
std::string Address(const LayerFigures& l) {
  return l.browser_address.empty() ? std::string() : " at " + l.browser_address;
}

}  // namespace

// A figure added to the record must be compared here too, or a change in it alone would go
// unnoticed.
bool operator==(const StatusFigures& a, const StatusFigures& b) {
  return a.layers == b.layers && a.pages_open == b.pages_open && a.links_waiting == b.links_waiting &&
         a.dropped == b.dropped;
}

std::string ByteText(std::uint64_t bytes) {
  if (bytes < 1024) return Count(bytes, "byte", "bytes");
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Stops at the last unit, so larger sizes stay in TB. 1536 bytes give "1.5 KB"; 1048576 become
  // 1024 KB, then "1.0 MB".
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  // Ample room: the largest 64-bit count gives "16777216.0 TB", 13 characters.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

// Gives four lines whether or not a browser answers, in a fixed order.
std::vector<std::string> StatusLines(const StatusFigures& f) {
  const LayerFigures& l = f.layers;
  std::vector<std::string> lines;
  if (l.browser_answers) {
    lines.push_back("Watching " + (l.browser_name.empty() ? std::string("the browser") : l.browser_name) +
                    Address(l));
  } else {
    // Short enough for the window's width with a DevTools or BiDi address.
    lines.push_back("No browser" + Address(l) + "; try velonix --launch-browser");
  }
  lines.push_back(Count(f.pages_open, "page", "pages") + " open, " + Count(f.links_waiting, "link", "links") +
                  " waiting");
  lines.push_back("Served from the store: " + Count(l.served_pages, "answer", "answers") + ", " +
                  ByteText(l.served_bytes) + " saved; store " + StoreText(l));
  lines.push_back("Dropped: " + Dropped(f, DropReason::kTooBig) + " too big, " +
                  Dropped(f, DropReason::kWrongType) + " wrong type, " + Dropped(f, DropReason::kPrivate) +
                  " private, " + Dropped(f, DropReason::kFailed) + " failed");
  return lines;
}

std::string StatusTipLine(const StatusFigures& f) {
  const LayerFigures& l = f.layers;
  std::uint64_t dropped = 0;
  // Adds up the whole array, whatever reasons it holds, where StatusLines names four of them.
  for (const std::uint64_t n : f.dropped) dropped += n;
  const std::string browser = l.browser_answers
                                  ? (l.browser_name.empty() ? std::string("a browser") : l.browser_name)
                                  : std::string("no browser");
  return browser + ", " + Count(f.pages_open, "page", "pages") + ", " + std::to_string(f.links_waiting) +
         " waiting, " + std::to_string(l.served_pages) + " from the store (" + ByteText(l.served_bytes) +
         " saved), store " + ByteText(l.store_bytes) +
         (l.store_limit == 0 ? std::string() : "/" + ByteText(l.store_limit)) + ", " +
         std::to_string(dropped) + " dropped";
}

}  // namespace velonix
