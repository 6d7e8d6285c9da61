// The parts of today's pages that the program's own markers ("SRC=\"",
// "APPLET CODE=\"") do not find: stylesheets, preloads, module scripts and
// icons named by <link>, the image a srcset gives this screen (<img>,
// <picture><source>), video posters and image buttons, and the files a
// stylesheet names with url() and @import. Read as a browser's tokenizer
// reads tags and style sheets, without building a document. Pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "prefetch/srcset.h"

namespace velonix {

class ErrorSink;

// At most this many files are loaded for one page, its stylesheets' files
// included, so that one page cannot keep a worker for long.
inline constexpr std::size_t kMaxPageParts = 200;

struct PagePart {
  enum class Kind {
    kStylesheet,  // a stylesheet the page applies: read for its url()s
    kLinked,      // another <link> (preload, module, icon, a stylesheet for print)
    kEmbedded,    // an image, poster or image button in the page's body
  };
  std::string reference;  // as written (character references decoded), no fragment
  Kind kind;
};

// The parts of an HTML page, in document order. Comments, scripts, styles,
// <noscript> and <template> contents are not looked into.
std::vector<PagePart> PageParts(std::string_view html, const ScreenMetrics& screen);

// The files a stylesheet names: url() and @import, in order, with one pick
// from an image-set() and from each @font-face's src (the last src, its
// first source of a format browsers read). data: URLs and fragments are left
// out.
std::vector<std::string> StylesheetParts(std::string_view css, const ScreenMetrics& screen);

// The URL to load for a part found in the file at base_url (a page or a
// stylesheet, http or https), or empty when none: a reference with another
// scheme (data:, javascript:, ...), or an http file of an https page, which
// the browser would not load. Absolute and scheme-relative references are
// taken as they are, relative ones joined by the program's own rules
// (CombineUrl).
std::string PartUrl(const std::string& base_url, const std::string& reference, ErrorSink* errors = nullptr);

}  // namespace velonix
