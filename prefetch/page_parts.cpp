#include "prefetch/page_parts.h"

#include <array>
#include <optional>
#include <utility>

#include "prefetch/html_refs.h"
#include "url/scheme_adapter.h"

namespace velonix {

namespace {

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

std::string_view TrimHtmlSpace(std::string_view text) {
  while (!text.empty() && IsHtmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsHtmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

void AppendUtf8(std::string& out, unsigned long code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// An attribute value with its character references decoded: numeric ones and
// the few named ones an address holds. A name without its ";" counts only
// where a browser would take it in an attribute (not before a letter, digit
// or "=").
std::string DecodeCharacterReferences(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kNamed{
      {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}}};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '#') {
      std::size_t k = i + 2;
      const bool hex = k < text.size() && (text[k] == 'x' || text[k] == 'X');
      if (hex) ++k;
      const std::size_t digits = k;
      unsigned long code = 0;
      while (k < text.size() && (hex ? IsHexDigit(text[k]) : IsDigit(text[k]))) {
        const char c = Lower(text[k]);
        if (code <= 0x10FFFF)
          code = code * (hex ? 16 : 10) + static_cast<unsigned long>(IsDigit(c) ? c - '0' : c - 'a' + 10);
        ++k;
      }
      if (k == digits) {
        out += text[i++];
        continue;
      }
      if (k < text.size() && text[k] == ';') ++k;
      AppendUtf8(out, code);
      i = k;
      continue;
    }
    bool decoded = false;
    for (const auto& [name, value] : kNamed) {
      if (text.compare(i + 1, name.size(), name) != 0) continue;
      std::size_t end = i + 1 + name.size();
      if (end < text.size() && text[end] == ';') {
        ++end;
      } else if (name == "apos" ||
                 (end < text.size() && (IsLetter(text[end]) || IsDigit(text[end]) || text[end] == '='))) {
        continue;
      }
      out += value;
      i = end;
      decoded = true;
      break;
    }
    if (!decoded) out += text[i++];
  }
  return out;
}

// A reference as the browser's URL parser takes it and asks for it: spaces
// around it gone, tabs and line breaks inside it gone, no fragment, "\" in
// its path a "/", and spaces, controls, quotes, angle brackets and bytes
// beyond ASCII percent-encoded. Empty for one that names nothing to load: no
// address, a fragment only, or a scheme other than http and https (data:,
// javascript:, blob:, mailto:, ...).
std::string CleanReference(std::string_view raw) {
  std::string kept;
  for (const char c : TrimHtmlSpace(raw)) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  kept.erase(std::min(kept.find('#'), kept.size()));
  if (kept.empty()) return kept;
  std::size_t k = 0;
  if (IsLetter(kept[0])) {
    while (k < kept.size() &&
           (IsLetter(kept[k]) || IsDigit(kept[k]) || kept[k] == '+' || kept[k] == '-' || kept[k] == '.'))
      ++k;
    if (k < kept.size() && kept[k] == ':') {
      const std::string scheme = LowerText(std::string_view(kept).substr(0, k));
      if (scheme != "http" && scheme != "https") return std::string();
    }
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  bool in_query = false;
  for (const char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    in_query = in_query || c == '?';
    if (c == '\\' && !in_query) {
      out += '/';
    } else if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '<' || c == '>' ||
               (!in_query && (c == '`' || c == '{' || c == '}'))) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// --- HTML ------------------------------------------------------------------

struct Attribute {
  std::string name;  // lower case
  std::string value;
};

class Tag {
 public:
  std::string name;  // lower case
  bool end = false;
  std::vector<Attribute> attributes;

  // The first attribute of that name, as the tokenizer keeps it.
  [[nodiscard]] std::optional<std::string> Get(std::string_view attribute) const {
    for (const Attribute& a : attributes) {
      if (a.name == attribute) return a.value;
    }
    return std::nullopt;
  }
  [[nodiscard]] std::string Value(std::string_view attribute) const { return Get(attribute).value_or(""); }
};

// The attributes the parts are read from; the others are passed over (a tag
// with thousands of them costs no more than its length).
bool Interesting(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kNames{
      "rel", "href", "media", "as", "imagesrcset", "imagesizes", "srcset", "sizes", "src", "type", "poster"};
  for (const std::string_view known : kNames) {
    if (name == known) return true;
  }
  return false;
}

// Reads the tag starting at html[pos] == '<' into tag; the position after it,
// or npos when the text ends inside it (the browser drops such a tag).
std::size_t ReadTag(std::string_view html, std::size_t pos, Tag& tag) {
  const std::size_t n = html.size();
  std::size_t i = pos + 1;
  tag = Tag();
  if (i < n && html[i] == '/') {
    tag.end = true;
    ++i;
  }
  const std::size_t name_start = i;
  while (i < n && !IsHtmlSpace(html[i]) && html[i] != '/' && html[i] != '>') ++i;
  tag.name = LowerText(html.substr(name_start, i - name_start));
  while (true) {
    while (i < n && (IsHtmlSpace(html[i]) || html[i] == '/')) ++i;
    if (i >= n) return std::string_view::npos;
    if (html[i] == '>') return i + 1;
    const std::size_t attr_start = i++;  // a first "=" belongs to the name
    while (i < n && !IsHtmlSpace(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
    Attribute attribute{LowerText(html.substr(attr_start, i - attr_start)), std::string()};
    while (i < n && IsHtmlSpace(html[i])) ++i;
    if (i < n && html[i] == '=') {
      ++i;
      while (i < n && IsHtmlSpace(html[i])) ++i;
      if (i >= n) return std::string_view::npos;
      if (html[i] == '"' || html[i] == '\'') {
        const std::size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        attribute.value = DecodeCharacterReferences(html.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        const std::size_t value_start = i;
        while (i < n && !IsHtmlSpace(html[i]) && html[i] != '>') ++i;
        attribute.value = DecodeCharacterReferences(html.substr(value_start, i - value_start));
      }
    }
    if (Interesting(attribute.name) && !tag.Get(attribute.name))
      tag.attributes.push_back(std::move(attribute));
  }
}

// Elements whose content is no markup to the browser, or markup it does not
// load (<noscript> with scripts on, <template>).
bool SkipsContent(const std::string& name) {
  static constexpr std::array<std::string_view, 10> kNames{
      "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript", "template"};
  for (const std::string_view skipped : kNames) {
    if (name == skipped) return true;
  }
  return false;
}

// Where the content of a skipped element ends: at its end tag, or the end of
// the text.
std::size_t EndOfContent(std::string_view html, std::size_t from, const std::string& name) {
  const std::string end_tag = "</" + name;
  for (std::size_t p = from; p < html.size(); ++p) {
    p = html.find('<', p);
    if (p == std::string_view::npos) break;
    if (!StartsWithNoCase(html.substr(p), end_tag)) continue;
    const std::size_t after = p + end_tag.size();
    if (after >= html.size() || IsHtmlSpace(html[after]) || html[after] == '/' || html[after] == '>')
      return p;
  }
  return html.size();
}

std::vector<std::string> SpaceSeparatedTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsHtmlSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsHtmlSpace(text[i])) ++i;
    if (i > start) tokens.push_back(LowerText(text.substr(start, i - start)));
  }
  return tokens;
}

bool Has(const std::vector<std::string>& tokens, std::string_view token) {
  for (const std::string& t : tokens) {
    if (t == token) return true;
  }
  return false;
}

// A <source type> both browsers decode.
bool SupportedImageType(std::string_view type) {
  std::string essence = LowerText(TrimHtmlSpace(type.substr(0, type.find(';'))));
  if (essence.empty()) return true;
  static constexpr std::array<std::string_view, 11> kTypes{
      "image/apng", "image/avif", "image/bmp",     "image/gif",    "image/jpeg",
      "image/png",  "image/webp", "image/svg+xml", "image/x-icon", "image/vnd.microsoft.icon",
      "image/pjpeg"};
  for (const std::string_view known : kTypes) {
    if (essence == known) return true;
  }
  return false;
}

// The destinations a preload may name; any other "as" loads nothing.
bool PreloadDestination(std::string_view as) {
  static constexpr std::array<std::string_view, 9> kDestinations{"fetch", "font",  "image", "script", "style",
                                                                 "track", "audio", "video", "json"};
  for (const std::string_view known : kDestinations) {
    if (as == known) return true;
  }
  return false;
}

class PageScanner {
 public:
  PageScanner(std::vector<PagePart>& parts, const ScreenMetrics& screen) : parts_(parts), screen_(screen) {}

  void Element(const Tag& tag) {
    if (tag.end) {
      if (tag.name == "picture") EndPicture();
      return;
    }
    if (tag.name == "link") {
      Link(tag);
    } else if (tag.name == "picture") {
      EndPicture();
      in_picture_ = true;
    } else if (tag.name == "source") {
      Source(tag);
    } else if (tag.name == "img") {
      Image(tag);
    } else if (tag.name == "video") {
      Add(tag.Value("poster"), PagePart::Kind::kEmbedded);
    } else if (tag.name == "input") {
      if (LowerText(TrimHtmlSpace(tag.Value("type"))) == "image")
        Add(tag.Value("src"), PagePart::Kind::kEmbedded);
    }
  }

 private:
  void Add(std::string_view reference, PagePart::Kind kind) {
    std::string clean = CleanReference(reference);
    if (!clean.empty()) parts_.push_back({std::move(clean), kind});
  }

  void Link(const Tag& tag) {
    const std::vector<std::string> rel = SpaceSeparatedTokens(tag.Value("rel"));
    const bool media = MediaMatches(tag.Value("media"), screen_);
    const std::string href = tag.Value("href");
    if (Has(rel, "stylesheet")) {
      // An alternative sheet is not applied until the user picks it.
      if (Has(rel, "alternate")) return;
      // A sheet for another medium (print) is loaded but never applied.
      Add(href, media ? PagePart::Kind::kStylesheet : PagePart::Kind::kLinked);
    } else if (Has(rel, "preload")) {
      const std::string as = LowerText(TrimHtmlSpace(tag.Value("as")));
      if (!media || !PreloadDestination(as)) return;
      if (as == "image" && tag.Get("imagesrcset")) {
        Add(PickSrcset(tag.Value("imagesrcset"), tag.Value("imagesizes"), href, screen_),
            PagePart::Kind::kLinked);
      } else {
        Add(href, as == "style" ? PagePart::Kind::kStylesheet : PagePart::Kind::kLinked);
      }
    } else if (Has(rel, "modulepreload") || Has(rel, "icon")) {
      Add(href, PagePart::Kind::kLinked);
    }
  }

  void Source(const Tag& tag) {
    if (!in_picture_ || chosen_) return;
    const std::optional<std::string> srcset = tag.Get("srcset");
    if (!srcset) return;
    std::vector<SrcsetCandidate> candidates = ParseSrcset(*srcset);
    if (candidates.empty()) return;
    if (const std::optional<std::string> media = tag.Get("media"); media && !MediaMatches(*media, screen_))
      return;
    if (const std::optional<std::string> type = tag.Get("type"); type && !SupportedImageType(*type)) return;
    chosen_ = PickCandidate(std::move(candidates), tag.Value("sizes"), "", screen_);
  }

  void Image(const Tag& tag) {
    if (in_picture_ && chosen_) {
      Add(*chosen_, PagePart::Kind::kEmbedded);
    } else {
      Add(PickSrcset(tag.Value("srcset"), tag.Value("sizes"), TrimHtmlSpace(tag.Value("src")), screen_),
          PagePart::Kind::kEmbedded);
    }
    // A <source> after the picture's <img> counts for nothing.
    EndPicture();
  }

  void EndPicture() {
    in_picture_ = false;
    chosen_.reset();
  }

  std::vector<PagePart>& parts_;
  const ScreenMetrics& screen_;
  bool in_picture_ = false;
  std::optional<std::string> chosen_;
};

// --- CSS -------------------------------------------------------------------

struct CssToken {
  enum class Kind { kSpace, kIdent, kFunction, kAtKeyword, kString, kUrl, kDimension, kOpen, kClose, kOther };
  Kind kind;
  std::string text;  // an ident's, function's or at-keyword's name (lower case); a string or url's value
  double number = 0;
  char symbol = 0;  // kOther: the character; kOpen/kClose: ( [ { or ) ] }
};

bool IsCssNameStart(char c) { return IsLetter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool IsCssNameChar(char c) { return IsCssNameStart(c) || IsDigit(c) || c == '-'; }
bool IsValidEscape(std::string_view css, std::size_t i) {
  return i + 1 < css.size() && css[i] == '\\' && css[i + 1] != '\n' && css[i + 1] != '\r' &&
         css[i + 1] != '\f';
}

class CssTokenizer {
 public:
  explicit CssTokenizer(std::string_view css) : css_(css) {}

  std::vector<CssToken> All() {
    std::vector<CssToken> tokens;
    while (i_ < css_.size()) {
      if (std::optional<CssToken> token = Next()) tokens.push_back(std::move(*token));
    }
    return tokens;
  }

 private:
  std::optional<CssToken> Next() {
    const char c = css_[i_];
    if (IsHtmlSpace(c)) {
      while (i_ < css_.size() && IsHtmlSpace(css_[i_])) ++i_;
      return CssToken{CssToken::Kind::kSpace, ""};
    }
    if (c == '/' && i_ + 1 < css_.size() && css_[i_ + 1] == '*') {
      const std::size_t end = css_.find("*/", i_ + 2);
      i_ = end == std::string_view::npos ? css_.size() : end + 2;
      return std::nullopt;
    }
    if (c == '"' || c == '\'') return String(c);
    if (c == '@' && StartsName(i_ + 1)) {
      ++i_;
      return CssToken{CssToken::Kind::kAtKeyword, LowerText(Name())};
    }
    if (StartsName(i_)) return IdentLike();
    if (IsDigit(c) || (c == '.' && i_ + 1 < css_.size() && IsDigit(css_[i_ + 1]))) return Dimension();
    ++i_;
    if (c == '(' || c == '[' || c == '{') return CssToken{CssToken::Kind::kOpen, "", 0, c};
    if (c == ')' || c == ']' || c == '}') return CssToken{CssToken::Kind::kClose, "", 0, c};
    return CssToken{CssToken::Kind::kOther, "", 0, c};
  }

  bool StartsName(std::size_t at) const {
    if (at >= css_.size()) return false;
    if (IsCssNameStart(css_[at]) || IsValidEscape(css_, at)) return true;
    if (css_[at] != '-' || at + 1 >= css_.size()) return false;
    return IsCssNameStart(css_[at + 1]) || css_[at + 1] == '-' || IsValidEscape(css_, at + 1);
  }

  // An escape after its backslash: a code point in hex (and one space after
  // it), or the character itself.
  void Escape(std::string& out) {
    ++i_;
    if (i_ >= css_.size()) {
      AppendUtf8(out, 0xFFFD);
      return;
    }
    if (IsHexDigit(css_[i_])) {
      unsigned long code = 0;
      for (int k = 0; k < 6 && i_ < css_.size() && IsHexDigit(css_[i_]); ++k, ++i_) {
        const char h = Lower(css_[i_]);
        code = code * 16 + static_cast<unsigned long>(IsDigit(h) ? h - '0' : h - 'a' + 10);
      }
      if (i_ < css_.size() && IsHtmlSpace(css_[i_])) ++i_;
      AppendUtf8(out, code);
      return;
    }
    out += css_[i_++];
  }

  std::string Name() {
    std::string out;
    while (i_ < css_.size()) {
      if (IsCssNameChar(css_[i_])) {
        out += css_[i_++];
      } else if (IsValidEscape(css_, i_)) {
        Escape(out);
      } else {
        break;
      }
    }
    return out;
  }

  CssToken String(char quote) {
    ++i_;
    std::string out;
    while (i_ < css_.size()) {
      const char c = css_[i_];
      if (c == quote) {
        ++i_;
        break;
      }
      if (c == '\n') break;  // a bad string: it ends at the line's end
      if (c == '\\') {
        if (i_ + 1 < css_.size() && css_[i_ + 1] == '\n') {
          i_ += 2;
        } else {
          Escape(out);
        }
        continue;
      }
      out += c;
      ++i_;
    }
    return CssToken{CssToken::Kind::kString, std::move(out)};
  }

  CssToken IdentLike() {
    std::string name = LowerText(Name());
    if (i_ >= css_.size() || css_[i_] != '(') return CssToken{CssToken::Kind::kIdent, std::move(name)};
    ++i_;
    if (name != "url") return CssToken{CssToken::Kind::kFunction, std::move(name)};
    std::size_t k = i_;
    while (k < css_.size() && IsHtmlSpace(css_[k])) ++k;
    if (k < css_.size() && (css_[k] == '"' || css_[k] == '\''))
      return CssToken{CssToken::Kind::kFunction, "url"};
    return Url(k);
  }

  // An unquoted url( ... ); a bad one (a quote, "(" or space inside) gives
  // no address.
  CssToken Url(std::size_t from) {
    i_ = from;
    std::string out;
    bool bad = false;
    while (i_ < css_.size()) {
      const char c = css_[i_];
      if (c == ')') {
        ++i_;
        break;
      }
      if (IsHtmlSpace(c)) {
        while (i_ < css_.size() && IsHtmlSpace(css_[i_])) ++i_;
        if (i_ < css_.size() && css_[i_] != ')') bad = true;
        continue;
      }
      if (c == '"' || c == '\'' || c == '(' || (c == '\\' && !IsValidEscape(css_, i_))) {
        bad = true;
        ++i_;
        continue;
      }
      if (c == '\\') {
        Escape(out);
        continue;
      }
      out += c;
      ++i_;
    }
    if (bad) out.clear();
    return CssToken{CssToken::Kind::kUrl, std::move(out)};
  }

  CssToken Dimension() {
    const std::size_t start = i_;
    while (i_ < css_.size() && IsDigit(css_[i_])) ++i_;
    if (i_ + 1 < css_.size() && css_[i_] == '.' && IsDigit(css_[i_ + 1])) {
      ++i_;
      while (i_ < css_.size() && IsDigit(css_[i_])) ++i_;
    }
    CssToken token{CssToken::Kind::kDimension, ""};
    token.number = 0;
    double scale = 0;
    for (std::size_t k = start; k < i_; ++k) {
      if (css_[k] == '.') {
        scale = 0.1;
      } else if (scale == 0) {
        token.number = token.number * 10 + (css_[k] - '0');
      } else {
        token.number += (css_[k] - '0') * scale;
        scale /= 10;
      }
    }
    if (StartsName(i_)) token.text = LowerText(Name());
    return token;
  }

  std::string_view css_;
  std::size_t i_ = 0;
};

class StylesheetScanner {
 public:
  StylesheetScanner(std::string_view css, const ScreenMetrics& screen)
      : tokens_(CssTokenizer(css).All()), screen_(screen) {}

  std::vector<std::string> Parts() {
    while (i_ < tokens_.size()) {
      const CssToken& token = tokens_[i_];
      if (token.kind == CssToken::Kind::kAtKeyword && token.text == "font-face") {
        ++i_;
        FontFace();
      } else if (token.kind == CssToken::Kind::kFunction &&
                 (token.text == "image-set" || token.text == "-webkit-image-set")) {
        ++i_;
        ImageSet();
      } else if (std::optional<std::string> url = UrlAt(i_)) {
        Add(*url);
      } else {
        ++i_;
      }
    }
    return std::move(parts_);
  }

 private:
  void Add(const std::string& reference) {
    std::string clean = CleanReference(reference);
    if (!clean.empty()) parts_.push_back(std::move(clean));
  }

  // An address at tokens_[at] (url(x), url("x"), or after @import a plain
  // string), moving past it; empty, not moving, when none starts there.
  std::optional<std::string> UrlAt(std::size_t at) {
    const CssToken& token = tokens_[at];
    if (token.kind == CssToken::Kind::kUrl) {
      i_ = at + 1;
      return token.text;
    }
    if (token.kind == CssToken::Kind::kFunction && token.text == "url") {
      std::size_t k = SkipSpace(at + 1);
      if (k >= tokens_.size() || tokens_[k].kind != CssToken::Kind::kString) return std::nullopt;
      std::string value = tokens_[k].text;
      k = SkipSpace(k + 1);
      if (k < tokens_.size() && tokens_[k].kind == CssToken::Kind::kClose && tokens_[k].symbol == ')') ++k;
      i_ = k;
      return value;
    }
    if (token.kind == CssToken::Kind::kAtKeyword && token.text == "import") {
      const std::size_t k = SkipSpace(at + 1);
      if (k < tokens_.size() && tokens_[k].kind == CssToken::Kind::kString) {
        i_ = k + 1;
        return tokens_[k].text;
      }
      return std::nullopt;  // @import url(...): the url is read next
    }
    return std::nullopt;
  }

  std::size_t SkipSpace(std::size_t k) const {
    while (k < tokens_.size() && tokens_[k].kind == CssToken::Kind::kSpace) ++k;
    return k;
  }

  bool IsClose(std::size_t k, char symbol) const {
    return k < tokens_.size() && tokens_[k].kind == CssToken::Kind::kClose && tokens_[k].symbol == symbol;
  }

  // After image-set(: its candidates, each an address with a resolution
  // (1x by default); one is picked as for a srcset.
  void ImageSet() {
    std::vector<SrcsetCandidate> candidates;
    int depth = 0;
    std::optional<SrcsetCandidate> current;
    while (i_ < tokens_.size()) {
      const CssToken& token = tokens_[i_];
      if (depth == 0 && IsClose(i_, ')')) {
        ++i_;
        break;
      }
      if (depth == 0 && token.kind == CssToken::Kind::kOther && token.symbol == ',') {
        if (current) candidates.push_back(*current);
        current.reset();
        ++i_;
        continue;
      }
      if (depth == 0 && !current) {
        if (token.kind == CssToken::Kind::kString) {
          current = SrcsetCandidate{token.text, SrcsetCandidate::Descriptor::kNone, 0};
          ++i_;
          continue;
        }
        if (std::optional<std::string> url = UrlAt(i_)) {
          current = SrcsetCandidate{*url, SrcsetCandidate::Descriptor::kNone, 0};
          continue;
        }
      }
      if (depth == 0 && current && token.kind == CssToken::Kind::kDimension) {
        double density = -1;
        if (token.text == "x" || token.text == "dppx") density = token.number;
        if (token.text == "dpi") density = token.number / 96;
        if (token.text == "dpcm") density = token.number * 2.54 / 96;
        if (density > 0) {
          current->descriptor = SrcsetCandidate::Descriptor::kDensity;
          current->value = density;
        }
      }
      if (depth == 0 && current && token.kind == CssToken::Kind::kFunction && token.text == "type") {
        const std::size_t k = SkipSpace(i_ + 1);
        if (k < tokens_.size() && tokens_[k].kind == CssToken::Kind::kString &&
            !SupportedImageType(tokens_[k].text)) {
          current->url.clear();
        }
      }
      if (token.kind == CssToken::Kind::kFunction || token.kind == CssToken::Kind::kOpen) ++depth;
      if (token.kind == CssToken::Kind::kClose && depth > 0) --depth;
      ++i_;
    }
    if (current) candidates.push_back(*current);
    std::vector<SrcsetCandidate> usable;
    for (SrcsetCandidate& c : candidates) {
      if (!c.url.empty()) usable.push_back(std::move(c));
    }
    const std::string pick = PickCandidate(std::move(usable), "", "", screen_);
    if (!pick.empty()) Add(pick);
  }

  // After @font-face: its block. The last src declaration counts, and of its
  // sources the first the browsers read (a local() font loads nothing).
  void FontFace() {
    i_ = SkipSpace(i_);
    if (i_ >= tokens_.size() || tokens_[i_].kind != CssToken::Kind::kOpen || tokens_[i_].symbol != '{')
      return;
    ++i_;
    std::optional<std::string> font;
    while (i_ < tokens_.size() && !IsClose(i_, '}')) {
      i_ = SkipSpace(i_);
      if (i_ >= tokens_.size() || IsClose(i_, '}')) break;
      const bool is_src = tokens_[i_].kind == CssToken::Kind::kIdent && tokens_[i_].text == "src";
      // The declaration's tokens, up to its ";" or the block's end.
      const std::size_t start = i_;
      int depth = 0;
      while (i_ < tokens_.size()) {
        const CssToken& token = tokens_[i_];
        if (depth == 0 && (IsClose(i_, '}') || (token.kind == CssToken::Kind::kOther && token.symbol == ';')))
          break;
        if (token.kind == CssToken::Kind::kFunction || token.kind == CssToken::Kind::kOpen) ++depth;
        if (token.kind == CssToken::Kind::kClose && depth > 0) --depth;
        ++i_;
      }
      const std::size_t end = i_;
      if (i_ < tokens_.size() && !IsClose(i_, '}')) ++i_;
      if (is_src) {
        if (std::optional<std::string> pick = FontSource(start + 1, end)) font = std::move(pick);
      }
    }
    if (i_ < tokens_.size()) ++i_;
    if (font) Add(*font);
  }

  // The first source of a src declaration (tokens [begin, end) after "src")
  // with an address and a format browsers read; empty when none.
  std::optional<std::string> FontSource(std::size_t begin, std::size_t end) {
    std::size_t k = SkipSpace(begin);
    if (k >= end || tokens_[k].kind != CssToken::Kind::kOther || tokens_[k].symbol != ':')
      return std::nullopt;
    const std::size_t saved = i_;
    std::optional<std::string> found;
    std::optional<std::string> url;
    bool readable = true;
    int depth = 0;
    for (k = k + 1; k <= end && !found; ++k) {
      const bool last = k == end;
      if (last || (depth == 0 && tokens_[k].kind == CssToken::Kind::kOther && tokens_[k].symbol == ',')) {
        if (url && readable) found = url;
        url.reset();
        readable = true;
        continue;
      }
      const CssToken& token = tokens_[k];
      if (depth == 0 && !url) {
        if (std::optional<std::string> value = UrlAt(k)) {
          url = std::move(value);
          k = i_ - 1;
          continue;
        }
      }
      if (depth == 0 && token.kind == CssToken::Kind::kFunction && token.text == "format") {
        const std::size_t f = SkipSpace(k + 1);
        if (f < end) {
          const std::string format =
              tokens_[f].kind == CssToken::Kind::kString || tokens_[f].kind == CssToken::Kind::kIdent
                  ? LowerText(tokens_[f].text)
                  : std::string();
          readable = format == "woff2" || format == "woff" || format == "truetype" || format == "opentype" ||
                     format == "collection" || format == "woff2-variations" || format == "woff-variations" ||
                     format == "truetype-variations" || format == "opentype-variations";
        }
      }
      if (token.kind == CssToken::Kind::kFunction || token.kind == CssToken::Kind::kOpen) ++depth;
      if (token.kind == CssToken::Kind::kClose && depth > 0) --depth;
    }
    i_ = saved;
    return found;
  }

  std::vector<CssToken> tokens_;
  const ScreenMetrics& screen_;
  std::size_t i_ = 0;
  std::vector<std::string> parts_;
};

std::string SchemeOf(const std::string& url) {
  const std::size_t colon = url.find(':');
  return colon == std::string::npos ? std::string() : LowerText(std::string_view(url).substr(0, colon));
}

}  // namespace

std::vector<PagePart> PageParts(std::string_view html, const ScreenMetrics& screen) {
  std::vector<PagePart> parts;
  PageScanner scanner(parts, screen);
  std::size_t pos = 0;
  Tag tag;
  while (pos < html.size()) {
    const std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    const std::string_view rest = html.substr(lt);
    if (rest.compare(0, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
      const std::size_t end = html.find('>', lt);
      if (end == std::string_view::npos) break;
      pos = end + 1;
      continue;
    }
    const bool starts_tag =
        rest.size() > 1 && (IsLetter(rest[1]) || (rest[1] == '/' && rest.size() > 2 && IsLetter(rest[2])));
    if (!starts_tag) {
      pos = lt + 1;
      continue;
    }
    const std::size_t after = ReadTag(html, lt, tag);
    if (after == std::string_view::npos) break;
    scanner.Element(tag);
    pos = (!tag.end && SkipsContent(tag.name)) ? EndOfContent(html, after, tag.name) : after;
  }
  return parts;
}

std::vector<std::string> StylesheetParts(std::string_view css, const ScreenMetrics& screen) {
  return StylesheetScanner(css, screen).Parts();
}

std::string PartUrl(const std::string& base_url, const std::string& reference, ErrorSink* errors) {
  if (reference.empty()) return std::string();
  const std::string base_scheme = SchemeOf(base_url);
  std::string url = reference;
  if (url.compare(0, 2, "//") == 0) url = base_scheme + ":" + url;
  const std::string scheme = SchemeOf(url);
  if (scheme == "http" || scheme == "https") {
    if (url.compare(scheme.size(), 3, "://") != 0) return std::string();
    // The browser asks for the scheme and the server in lower case.
    const std::size_t host_end = std::min(url.find_first_of("/?", scheme.size() + 3), url.size());
    for (std::size_t k = 0; k < host_end; ++k) url[k] = Lower(url[k]);
    if (base_scheme == "https" && scheme == "http") return std::string();
    return url;
  }
  const std::string base = base_url.substr(0, base_url.find_first_of("?#"));
  if (url.front() == '?') return base + url;
  return LoadableReference(base, url, errors);
}

}  // namespace velonix
