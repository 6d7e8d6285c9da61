/*
 * Turns srcset text into one image URL for a given screen. PickSrcset parses the candidates and
 * hands them to PickCandidate, which asks SourceSizePx for the display width when a candidate
 * carries a width, then compares densities. Sizes, lengths and media queries go through Tokenize
 * first; LengthParser and MediaParser then walk index ranges of the resulting token vector by
 * recursive descent, sharing nothing but that vector and the screen. Failure to read something is
 * an empty optional, which is kept apart from a media answer of unknown until the public functions
 * accept only a definite true.
 */
#include "prefetch/srcset.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace velonix {

namespace {

// Spelled out rather than taken from std::isspace, which follows the locale and also accepts
// vertical tab; HTML's whitespace has just these five characters.
bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Folds ASCII only, so the bytes of a UTF-8 sequence pass through LowerText unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The number text spells, whatever the process's locale; 0 when it spells none.
double NumberOf(std::string_view text) {
  bool negative = false;
  // std::from_chars accepts no leading plus, so the sign is taken off here for both cases and a
  // minus is put back on return.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return negative ? -value : value;
}

std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

// HTML's "valid non-negative integer": digits only.
std::optional<double> NonNegativeInteger(std::string_view text) {
  // Without this check an empty text would fall through the loop and come back as a valid 0; a
  // bare "w" descriptor reaches here with nothing before its letter.
  if (text.empty()) return std::nullopt;
  double value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    // Accumulating in a double means a very long run of digits loses precision instead of wrapping
    // around. "640" goes 6, 64, 640.
    value = value * 10 + (c - '0');
  }
  return value;
}

// HTML's "valid floating-point number": -? (digits | digits . digits | . digits)
// (e [+-]? digits)?.
std::optional<double> FloatingPointNumber(std::string_view text) {
  // The index walks the whole grammar before any conversion, because NumberOf alone is too
  // lenient: std::from_chars stops quietly at the first character it cannot use, so "2abc" would
  // read as 2.
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  // Digits may be missing before the point but not on both sides of it: ".5" is accepted, "-"
  // alone is not.
  bool digits = i > int_start;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    // A point must be followed by a digit, so "1." is refused although a C++ parser would take it.
    if (i == frac_start) return std::nullopt;
    digits = true;
  }
  if (!digits) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  // Leftover characters mean that only a prefix fitted the grammar, as in "1.5.2", which stops at
  // the second point.
  if (i != text.size()) return std::nullopt;
  const double value = NumberOf(text);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// --- CSS tokens: enough of CSS syntax for media queries and lengths ---------

struct Token {
  // kFunction stands for the name together with its opening parenthesis, so code that counts
  // nesting has to treat it like kOpen; both are closed by one kClose.
  enum class Kind { kIdent, kNumber, kFunction, kOpen, kClose, kComma, kColon, kDelim };
  Kind kind;
  std::string text;  // an ident's or function's name, a number's unit (lower case); a delim
  double number = 0;
  // A percentage leaves text empty just as a plain number does, so readers must test this flag
  // before they take an empty unit to mean "no unit".
  bool percent = false;
};

// The cast matters where char is signed: bytes from 0x80 up would be negative there and the
// comparison would never hold. Non-ASCII text thus counts as part of a name, as in CSS.
bool IsNameStart(char c) { return IsLetter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c) || c == '-'; }

// Tokens of text; false when it holds what these grammars never accept
// (strings, brackets, an unclosed comment).
bool Tokenize(std::string_view text, std::vector<Token>& tokens) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Looks at positions past the end without harm, so the caller may ask about i + 1 after a sign
  // on the last character.
  const auto number_starts = [&](std::size_t at) {
    if (at < n && IsDigit(text[at])) return true;
    return at + 1 < n && text[at] == '.' && IsDigit(text[at + 1]);
  };
  while (i < n) {
    const char c = text[i];
    if (IsHtmlSpace(c)) {
      ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else if (number_starts(i) || ((c == '+' || c == '-') && number_starts(i + 1))) {
      // A sign directly before a digit belongs to the number. In "1px - 2px" the minus stands
      // alone and becomes a delimiter, while "1px -2px" gives two numbers with no operator between
      // them, which LengthParser::Sum cannot join. CSS demands the spaces for the same reason.
      const std::size_t start = i;
      if (c == '+' || c == '-') ++i;
      while (i < n && IsDigit(text[i])) ++i;
      if (i + 1 < n && text[i] == '.' && IsDigit(text[i + 1])) {
        ++i;
        while (i < n && IsDigit(text[i])) ++i;
      }
      // An "e" opens an exponent only when a digit, or a sign and a digit, follows. So "2e3" is
      // 2000, while "2em" stops the number at 2 and leaves "em" to be read as the unit.
      if (i + 1 < n && (text[i] == 'e' || text[i] == 'E') &&
          (IsDigit(text[i + 1]) ||
           (i + 2 < n && (text[i + 1] == '+' || text[i + 1] == '-') && IsDigit(text[i + 2])))) {
        i += 2;
        while (i < n && IsDigit(text[i])) ++i;
      }
      Token token{Token::Kind::kNumber, "", NumberOf(text.substr(start, i - start))};
      if (i < n && text[i] == '%') {
        token.percent = true;
        ++i;
      } else if (i < n &&
                 (IsNameStart(text[i]) || (text[i] == '-' && i + 1 < n && IsNameStart(text[i + 1])))) {
        const std::size_t unit = i;
        while (i < n && IsNameChar(text[i])) ++i;
        // The unit takes every name character, including hyphens and digits: "1px-2px" is a single
        // number with the unit "px-2px", which UnitPx then refuses.
        token.text = LowerText(text.substr(unit, i - unit));
      }
      tokens.push_back(std::move(token));
    } else if (IsNameStart(c) ||
               (c == '-' && i + 1 < n && (IsNameStart(text[i + 1]) || text[i + 1] == '-'))) {
      const std::size_t start = i;
      while (i < n && IsNameChar(text[i])) ++i;
      std::string name = LowerText(text.substr(start, i - start));
      // Only a parenthesis touching the name makes a function. "and (" gives an ident and a kOpen,
      // but "and(" gives one kFunction, which the media parser does not see as the keyword.
      if (i < n && text[i] == '(') {
        ++i;
        tokens.push_back({Token::Kind::kFunction, std::move(name)});
      } else {
        tokens.push_back({Token::Kind::kIdent, std::move(name)});
      }
    } else if (c == '(') {
      tokens.push_back({Token::Kind::kOpen, ""});
      ++i;
    } else if (c == ')') {
      tokens.push_back({Token::Kind::kClose, ""});
      ++i;
    } else if (c == ',') {
      tokens.push_back({Token::Kind::kComma, ""});
      ++i;
    } else if (c == ':') {
      tokens.push_back({Token::Kind::kColon, ""});
      ++i;
    } else if (c == '"' || c == '\'' || c == '[' || c == ']' || c == '{' || c == '}' || c == ';') {
      return false;
    } else {
      // Delimiters are single characters, so ">=" arrives as two tokens that
      // MediaParser::Comparison puts back together.
      tokens.push_back({Token::Kind::kDelim, std::string(1, c)});
      ++i;
    }
  }
  return true;
}

using Tokens = std::vector<Token>;

// Nesting deeper than this is given up: no page needs it, and it bounds the
// recursion.
constexpr int kMaxDepth = 32;

// Counts one level for as long as it lives. The destructor takes the level back on every return
// path, so the many early returns in the parsers cannot leave the count too high for the siblings
// read afterwards.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

// --- lengths ---------------------------------------------------------------

constexpr double kFontSizePx = 16;  // the browsers' default font size

// A dimension in CSS pixels; empty for a unit the screen cannot answer.
std::optional<double> UnitPx(double value, const std::string& unit, const ScreenMetrics& screen) {
  // Units are compared in lower case only, which holds because Tokenize has folded them.
  if (unit == "px") return value;
  // There is no element to take a font size from, so both units use the default: 40em is 640 px.
  if (unit == "em" || unit == "rem") return value * kFontSizePx;
  if (unit == "vw") return value * screen.viewport_width / 100;
  // CSS fixes an inch at 96 px, and the units below follow from it: 2.54 cm, 25.4 mm, 101.6
  // quarter-millimetres, 72 points or 6 picas to the inch. So 36pt is 36 * 96 / 72 = 48 px.
  if (unit == "in") return value * 96;
  if (unit == "cm") return value * 96 / 2.54;
  if (unit == "mm") return value * 96 / 25.4;
  if (unit == "q") return value * 96 / 101.6;
  if (unit == "pt") return value * 96 / 72;
  if (unit == "pc") return value * 16;
  return std::nullopt;
}

// A value inside calc(): a length in pixels or a plain number.
struct CalcValue {
  double value = 0;
  // Carried through the arithmetic to keep lengths and plain numbers apart: sums need both sides
  // alike, products allow at most one length, divisors must be plain.
  bool length = false;
};

// Recursive descent over the tokens in [begin, end): Sum calls Product, Product calls Value, and
// Value goes back to Sum for parentheses or to Function for a nested call, which gives * and /
// their precedence over + and -. The tokens and the screen are held by reference and must outlive
// the parser. pos_ only moves forward, so one parser reads one length.
class LengthParser {
 public:
  LengthParser(const Tokens& tokens, std::size_t begin, std::size_t end, const ScreenMetrics& screen)
      : tokens_(tokens), pos_(begin), end_(end), screen_(screen) {}

  // One length taking every token: a dimension, a zero, or a math function.
  std::optional<double> WholeLength() {
    if (pos_ >= end_) return std::nullopt;
    std::optional<double> px;
    const Token& first = tokens_[pos_];
    if (first.kind == Token::Kind::kNumber) {
      ++pos_;
      // Tested before the empty unit, or "0%" would pass for the unitless zero below.
      if (first.percent) return std::nullopt;
      if (first.text.empty()) {
        // Zero is the one number that may go without a unit.
        if (first.number != 0) return std::nullopt;
        px = 0;
      } else {
        px = UnitPx(first.number, first.text, screen_);
      }
    } else if (first.kind == Token::Kind::kFunction) {
      const std::optional<CalcValue> value = Function();
      // A math function that comes out as a plain number, such as calc(0), is no length and leaves
      // px empty. The clamp to zero applies to functions only: calc(10px - 20px) gives 0, but a
      // bare -10px stays -10, and SourceSizePx turns that away itself.
      if (value && value->length) px = std::max(0.0, value->value);  // a math result is clamped
    }
    // Tokens left over make the whole text invalid, as in "10px 20px". The finite check catches
    // arithmetic that overflowed inside a function.
    if (!px || pos_ != end_ || !std::isfinite(*px)) return std::nullopt;
    return px;
  }

 private:
  bool At(Token::Kind kind, const char* delim = nullptr) const {
    if (pos_ >= end_ || tokens_[pos_].kind != kind) return false;
    return delim == nullptr || tokens_[pos_].text == delim;
  }

  // calc(), min(), max(), clamp(); the function token is at pos_.
  std::optional<CalcValue> Function() {
    // The function token already contains the "(", so stepping over it lands on the first
    // argument. The name is judged only after the arguments have been read.
    const std::string name = tokens_[pos_++].text;
    std::vector<CalcValue> args;
    while (true) {
      const std::optional<CalcValue> arg = Sum();
      if (!arg) return std::nullopt;
      args.push_back(*arg);
      if (At(Token::Kind::kComma)) {
        ++pos_;
        continue;
      }
      if (!At(Token::Kind::kClose)) return std::nullopt;
      ++pos_;
      break;
    }
    for (const CalcValue& arg : args) {
      // Lengths and plain numbers cannot be compared, so min(10px, 2) is refused. The loop above
      // has pushed at least one argument by now, which makes front() valid.
      if (arg.length != args.front().length) return std::nullopt;
    }
    if (name == "calc" && args.size() == 1) return args.front();
    if ((name == "min" || name == "max") && !args.empty()) {
      CalcValue out = args.front();
      for (const CalcValue& arg : args) {
        out.value = name == "min" ? std::min(out.value, arg.value) : std::max(out.value, arg.value);
      }
      return out;
    }
    if (name == "clamp" && args.size() == 3) {
      // The minimum wins over the maximum, as CSS says.
      return CalcValue{std::max(args[0].value, std::min(args[1].value, args[2].value)), args[0].length};
    }
    return std::nullopt;
  }

  std::optional<CalcValue> Sum() {
    std::optional<CalcValue> left = Product();
    while (left && (At(Token::Kind::kDelim, "+") || At(Token::Kind::kDelim, "-"))) {
      const bool minus = tokens_[pos_++].text == "-";
      const std::optional<CalcValue> right = Product();
      // 100vw - 32px on a 1280 px viewport is 1280 - 32 = 1248, whereas 100vw - 32 mixes a length
      // with a number and fails.
      if (!right || right->length != left->length) return std::nullopt;
      left->value += minus ? -right->value : right->value;
    }
    return left;
  }

  std::optional<CalcValue> Product() {
    std::optional<CalcValue> left = Value();
    while (left && (At(Token::Kind::kDelim, "*") || At(Token::Kind::kDelim, "/"))) {
      const bool divide = tokens_[pos_++].text == "/";
      const std::optional<CalcValue> right = Value();
      if (!right) return std::nullopt;
      if (divide) {
        // Dividing by a length would give a ratio that CalcValue cannot express, and a zero
        // divisor has no usable result.
        if (right->length || right->value == 0) return std::nullopt;
        left->value /= right->value;
      } else {
        // A length times a length would be an area. With one length on either side, as in 2 * 3px,
        // the product is a length.
        if (left->length && right->length) return std::nullopt;
        left->value *= right->value;
        left->length = left->length || right->length;
      }
    }
    return left;
  }

  std::optional<CalcValue> Value() {
    // Each cycle of the recursion, through parentheses or through a nested function, passes
    // through Value, so guarding it here bounds all of them.
    const DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) return std::nullopt;
    std::optional<CalcValue> out;
    if (At(Token::Kind::kNumber)) {
      const Token& token = tokens_[pos_++];
      if (token.percent) return std::nullopt;
      if (token.text.empty()) {
        out = CalcValue{token.number, false};
      } else if (const std::optional<double> px = UnitPx(token.number, token.text, screen_)) {
        // A unit UnitPx does not know leaves out empty, and that failure travels up through
        // Product and Sum to the whole expression.
        out = CalcValue{*px, true};
      }
    } else if (At(Token::Kind::kOpen)) {
      ++pos_;
      out = Sum();
      if (!At(Token::Kind::kClose)) return std::nullopt;
      ++pos_;
    } else if (At(Token::Kind::kFunction)) {
      out = Function();
    }
    return out;
  }

  const Tokens& tokens_;
  std::size_t pos_;
  std::size_t end_;
  const ScreenMetrics& screen_;
  int depth_ = 0;
};

// --- media queries ---------------------------------------------------------

// Media Queries' three answers: a feature the screen cannot answer is
// unknown, and unknown matches nothing.
enum class Truth { kFalse, kTrue, kUnknown };

Truth Not(Truth t) {
  // Negating an unknown must not produce a match, so unknown stays unknown.
  if (t == Truth::kUnknown) return t;
  return t == Truth::kTrue ? Truth::kFalse : Truth::kTrue;
}
Truth And(Truth a, Truth b) {
  // False is tested first because it settles the result whatever the other side is. In "not print
  // and (orientation: landscape)" the type is false and the feature unknown, so the conjunction is
  // false and the negation makes it true.
  if (a == Truth::kFalse || b == Truth::kFalse) return Truth::kFalse;
  if (a == Truth::kUnknown || b == Truth::kUnknown) return Truth::kUnknown;
  return Truth::kTrue;
}
Truth Or(Truth a, Truth b) {
  // True decides in the same way here: one feature known to hold is enough, even beside one the
  // screen cannot answer.
  if (a == Truth::kTrue || b == Truth::kTrue) return Truth::kTrue;
  if (a == Truth::kUnknown || b == Truth::kUnknown) return Truth::kUnknown;
  return Truth::kFalse;
}
Truth Of(bool b) { return b ? Truth::kTrue : Truth::kFalse; }

// Reads one query or condition from the tokens in [begin, end), evaluating as it goes instead of
// building a tree. Two failures must be kept apart: an empty result means the tokens do not fit
// the grammar tried, so a caller may rewind pos_ and try another, while kUnknown is a valid
// reading without an answer. The tokens and the screen must outlive the parser.
class MediaParser {
 public:
  MediaParser(const Tokens& tokens, std::size_t begin, std::size_t end, const ScreenMetrics& screen)
      : tokens_(tokens), pos_(begin), end_(end), screen_(screen) {}

  // A whole <media-condition>; empty when the tokens are none.
  std::optional<Truth> WholeCondition() {
    const std::optional<Truth> t = Condition(true);
    if (!t || pos_ != end_) return std::nullopt;
    return t;
  }

  // A whole <media-query>; empty when the tokens are none.
  std::optional<Truth> WholeQuery() {
    const std::size_t start = pos_;
    // The condition form is tried first, since "not" can open either form. "not (width)" succeeds
    // here; "not screen" fails after pos_ has moved, which is why it is rewound before the media
    // type is read.
    if (const std::optional<Truth> t = Condition(true); t && pos_ == end_) return t;
    pos_ = start;
    bool negate = false;
    if (AtIdent("not")) {
      negate = true;
      ++pos_;
    } else if (AtIdent("only")) {
      ++pos_;
    }
    if (!At(Token::Kind::kIdent)) return std::nullopt;
    const std::string type = tokens_[pos_++].text;
    // These keywords cannot serve as media types; without the check "only and (width)" would be
    // read as having a type named "and".
    if (type == "not" || type == "only" || type == "and" || type == "or") return std::nullopt;
    // Another type, such as print, is a valid query that is false rather than an error, so "not
    // print" matches.
    Truth t = Of(type == "all" || type == "screen");
    if (AtIdent("and")) {
      ++pos_;
      // After a media type only "and" may join conditions: "screen and (width) or (resolution)" is
      // invalid.
      const std::optional<Truth> condition = Condition(false);
      if (!condition) return std::nullopt;
      t = And(t, *condition);
    }
    if (pos_ != end_) return std::nullopt;
    // The negation covers the type and its conditions together, not the type alone.
    return negate ? Not(t) : t;
  }

 private:
  bool At(Token::Kind kind) const { return pos_ < end_ && tokens_[pos_].kind == kind; }
  bool AtIdent(const char* name) const { return At(Token::Kind::kIdent) && tokens_[pos_].text == name; }

  std::optional<Truth> Condition(bool allow_or) {
    const DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) return std::nullopt;
    std::optional<Truth> out;
    if (AtIdent("not")) {
      ++pos_;
      // "not" takes a single parenthesised operand. In "not (width) and (resolution)" the rest
      // stays unread and the caller rejects the query because pos_ is short of the end.
      if (const std::optional<Truth> t = InParens()) out = Not(*t);
    } else if ((out = InParens())) {
      // The first joining word fixes the operator for this level. CSS gives "and" and "or" no
      // relative precedence, so the loop stops at a different word and leaves it for the caller to
      // reject; mixing needs its own parentheses.
      const bool is_and = AtIdent("and");
      const bool is_or = AtIdent("or");
      if (is_or && !allow_or) out.reset();
      while (out && ((is_and && AtIdent("and")) || (is_or && AtIdent("or")))) {
        ++pos_;
        const std::optional<Truth> next = InParens();
        if (!next) {
          out.reset();
        } else {
          out = is_and ? And(*out, *next) : Or(*out, *next);
        }
      }
    }
    return out;
  }

  // Tries the readings from strict to loose: a nested condition, a feature, then anything
  // balanced. The first two count only when they end exactly at the ")". Each attempt starts again
  // from a saved index, since a failed one leaves pos_ somewhere inside.
  std::optional<Truth> InParens() {
    if (At(Token::Kind::kFunction)) return GeneralEnclosed(pos_ + 1);
    if (!At(Token::Kind::kOpen)) return std::nullopt;
    const std::size_t open = pos_;
    ++pos_;
    const std::size_t inner = pos_;
    if (const std::optional<Truth> t = Condition(true); t && At(Token::Kind::kClose)) {
      ++pos_;
      return t;
    }
    pos_ = inner;
    if (const std::optional<Truth> t = Feature(); t && At(Token::Kind::kClose)) {
      ++pos_;
      return t;
    }
    // A known feature with an unreadable value, such as (width: wide), therefore ends as unknown
    // instead of spoiling the whole query.
    return GeneralEnclosed(open + 1);
  }

  // Anything else in balanced parentheses: valid, and unknown.
  std::optional<Truth> GeneralEnclosed(std::size_t after_open) {
    int depth = 1;
    for (pos_ = after_open; pos_ < end_; ++pos_) {
      const Token::Kind kind = tokens_[pos_].kind;
      if (kind == Token::Kind::kOpen || kind == Token::Kind::kFunction) ++depth;
      if (kind == Token::Kind::kClose && --depth == 0) {
        ++pos_;
        return Truth::kUnknown;
      }
    }
    return std::nullopt;
  }

  // A feature's value for the screen in the unit its values are compared in
  // (px, dppx, or a plain number); empty for one it cannot answer.
  std::optional<double> ScreenValue(const std::string& name) const {
    if (name == "width") return screen_.viewport_width;
    if (name == "resolution" || name == "-webkit-device-pixel-ratio") return screen_.device_pixel_ratio;
    return std::nullopt;
  }

  // The feature value at pos_ for feature name, in its comparison unit.
  std::optional<double> Operand(const std::string& name) {
    if (!At(Token::Kind::kNumber) && !At(Token::Kind::kFunction)) return std::nullopt;
    if (name == "width") {
      // Finds the extent of the value first, because LengthParser insists on using up its whole
      // range: one token for a plain length, or everything to the matching ")" for a function.
      std::size_t end = pos_ + 1;
      if (At(Token::Kind::kFunction)) {
        int depth = 1;
        while (end < end_ && depth > 0) {
          if (tokens_[end].kind == Token::Kind::kOpen || tokens_[end].kind == Token::Kind::kFunction) ++depth;
          if (tokens_[end].kind == Token::Kind::kClose) --depth;
          ++end;
        }
      }
      const std::optional<double> px = LengthParser(tokens_, pos_, end, screen_).WholeLength();
      pos_ = end;
      return px;
    }
    if (At(Token::Kind::kFunction)) return std::nullopt;
    const Token& token = tokens_[pos_++];
    if (token.percent) return std::nullopt;
    if (name == "resolution") {
      if (token.text == "dppx" || token.text == "x") return token.number;
      // An inch is 96 px and 2.54 cm, so 192dpi is 2 and a dpcm value is multiplied by 2.54 before
      // the division.
      if (token.text == "dpi") return token.number / 96;
      if (token.text == "dpcm") return token.number * 2.54 / 96;
      return std::nullopt;
    }
    if (name == "-webkit-device-pixel-ratio" && token.text.empty()) return token.number;
    return std::nullopt;
  }

  // What follows "(": a plain, boolean or range feature, up to the ")".
  std::optional<Truth> Feature() {
    if (At(Token::Kind::kIdent)) {
      std::string name = tokens_[pos_].text;
      const std::size_t after_name = pos_ + 1;
      if (after_name < end_ && tokens_[after_name].kind == Token::Kind::kColon) {
        pos_ = after_name + 1;
        int bound = 0;  // -1: max-, 1: min-
        for (const char* prefix : {"min-", "max-", "-webkit-min-", "-webkit-max-"}) {
          const std::string p = prefix;
          if (name.compare(0, p.size(), p) == 0) {
            bound = p.find("min") != std::string::npos ? 1 : -1;
            // Removes the bound but keeps the vendor prefix: "min-width" becomes "width", and
            // "-webkit-min-device-pixel-ratio" becomes "-webkit-device-pixel-ratio", the names
            // ScreenValue and Operand know.
            name = (p[0] == '-' ? "-webkit-" : "") + name.substr(p.size());
            break;
          }
        }
        const std::optional<double> screen = ScreenValue(name);
        // Decided before the value is read, because Operand can only convert values of features it
        // knows.
        if (!screen) return SkipToClose();
        const std::optional<double> value = Operand(name);
        if (!value) return std::nullopt;
        // min- and max- include the boundary: (min-width: 1280px) holds on a viewport of exactly
        // 1280.
        if (bound > 0) return Of(*screen >= *value);
        if (bound < 0) return Of(*screen <= *value);
        return Of(*screen == *value);
      }
      if (after_name < end_ && tokens_[after_name].kind == Token::Kind::kClose) {
        pos_ = after_name;
        if (name == "width") return Of(screen_.viewport_width != 0);
        if (name == "resolution") return Of(screen_.device_pixel_ratio != 0);
        return Truth::kUnknown;
      }
      // name op value
      pos_ = after_name;
      const std::optional<double> screen = ScreenValue(name);
      const std::optional<std::string> op = Comparison();
      if (!op) return std::nullopt;
      if (!screen) return SkipToClose();
      const std::optional<double> value = Operand(name);
      if (!value) return std::nullopt;
      return Compare(*screen, *op, *value);
    }
    // value op name [op value]: the name is found after the first operator.
    const std::size_t start = pos_;
    std::size_t k = pos_;
    while (k < end_ && tokens_[k].kind != Token::Kind::kIdent && tokens_[k].kind != Token::Kind::kClose) ++k;
    if (k >= end_ || tokens_[k].kind != Token::Kind::kIdent) return std::nullopt;
    const std::string name = tokens_[k].text;
    // The name stands after the value but is needed first, since Operand chooses the unit by it.
    const std::optional<double> screen = ScreenValue(name);
    if (!screen) return SkipToClose();
    pos_ = start;
    const std::optional<double> low = Operand(name);
    const std::optional<std::string> op1 = Comparison();
    if (!low || !op1 || !At(Token::Kind::kIdent) || tokens_[pos_].text != name) return std::nullopt;
    ++pos_;
    // The operator is applied in written order, value on the left. For (400px <= width <= 700px)
    // at 1280 this gives 400 <= 1280, true, and the second comparison 1280 <= 700, false, so the
    // range is false.
    Truth t = Compare(*low, *op1, *screen);
    if (!At(Token::Kind::kClose)) {
      const std::optional<std::string> op2 = Comparison();
      // Both operators must point the same way. Comparing first characters lets "<" pair with "<="
      // but refuses "<" with ">", and "=" cannot form a range.
      if (!op2 || (*op1)[0] != (*op2)[0] || (*op1)[0] == '=') return std::nullopt;
      const std::optional<double> high = Operand(name);
      if (!high) return std::nullopt;
      t = And(t, Compare(*screen, *op2, *high));
    }
    return t;
  }

  std::optional<std::string> Comparison() {
    if (!At(Token::Kind::kDelim)) return std::nullopt;
    std::string op = tokens_[pos_].text;
    if (op != "<" && op != ">" && op != "=") return std::nullopt;
    ++pos_;
    // Only "<" and ">" may be followed by "=", so "==" is not taken as one operator.
    if (op != "=" && At(Token::Kind::kDelim) && tokens_[pos_].text == "=") {
      op += "=";
      ++pos_;
    }
    return op;
  }

  static Truth Compare(double left, const std::string& op, double right) {
    if (op == "<") return Of(left < right);
    if (op == "<=") return Of(left <= right);
    if (op == ">") return Of(left > right);
    if (op == ">=") return Of(left >= right);
    return Of(left == right);
  }

  // A feature the screen cannot answer: its tokens up to the ")" are valid,
  // the answer unknown.
  std::optional<Truth> SkipToClose() {
    int depth = 0;
    while (pos_ < end_) {
      const Token::Kind kind = tokens_[pos_].kind;
      if (kind == Token::Kind::kOpen || kind == Token::Kind::kFunction) ++depth;
      if (kind == Token::Kind::kClose) {
        // Stops on the ")" without consuming it, as Feature's other successful paths do.
        if (depth == 0) return Truth::kUnknown;
        --depth;
      }
      ++pos_;
    }
    return std::nullopt;
  }

  const Tokens& tokens_;
  std::size_t pos_;
  std::size_t end_;
  const ScreenMetrics& screen_;
  int depth_ = 0;
};

// The token ranges between the top-level commas of tokens.
std::vector<std::pair<std::size_t, std::size_t>> CommaParts(const Tokens& tokens) {
  // Ranges are half open and leave the comma out: five tokens with a comma at index 2 give [0, 2)
  // and [3, 5). A trailing comma gives an empty range, which WholeQuery rejects.
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token::Kind kind = tokens[i].kind;
    if (kind == Token::Kind::kOpen || kind == Token::Kind::kFunction) ++depth;
    if (kind == Token::Kind::kClose && depth > 0) --depth;
    if (kind == Token::Kind::kComma && depth == 0) {
      parts.emplace_back(start, i);
      start = i + 1;
    }
  }
  parts.emplace_back(start, tokens.size());
  return parts;
}

// Text split at its top-level commas (a comma inside parentheses stays).
std::vector<std::string_view> SplitTopLevelCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    // A stray ")" is not allowed to push the depth below zero, or later commas would no longer
    // count as top level.
    if (text[i] == ')' && depth > 0) --depth;
    if (text[i] == ',' && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

// Each turn of the loop reads one candidate: the URL up to whitespace, its descriptors up to a
// comma outside parentheses, then a check of the descriptors. pos is already past the candidate
// when it is checked, so dropping one does not disturb the next.
std::vector<SrcsetCandidate> ParseSrcset(std::string_view input) {
  std::vector<SrcsetCandidate> candidates;
  std::size_t pos = 0;
  const std::size_t n = input.size();
  while (true) {
    while (pos < n && (IsHtmlSpace(input[pos]) || input[pos] == ',')) ++pos;
    // The only way out of the loop; the candidates after this point have at least one URL
    // character that is neither a space nor a comma.
    if (pos >= n) return candidates;
    const std::size_t url_start = pos;
    while (pos < n && !IsHtmlSpace(input[pos])) ++pos;
    std::string_view url = input.substr(url_start, pos - url_start);
    std::vector<std::string> descriptors;
    // A comma ends a URL only when it comes last. "a.jpg, b.jpg 2x" closes the first candidate
    // without descriptors, while "a,b.jpg 2x" keeps its inner comma.
    if (url.back() == ',') {
      while (!url.empty() && url.back() == ',') url.remove_suffix(1);
    } else {
      // The descriptor tokenizer: a comma outside parentheses ends the candidate.
      while (pos < n && IsHtmlSpace(input[pos])) ++pos;
      std::string current;
      // kIn collects a descriptor, kParens collects everything up to ")" including spaces and
      // commas, and kAfter skips the whitespace between descriptors.
      enum class State { kIn, kParens, kAfter } state = State::kIn;
      bool done = false;
      while (!done) {
        if (pos >= n) {
          // Input that ends inside a descriptor, even with a parenthesis still open, keeps what
          // was collected so the check below can judge it.
          if (!current.empty()) descriptors.push_back(current);
          break;
        }
        const char c = input[pos];
        switch (state) {
          case State::kIn:
            if (IsHtmlSpace(c)) {
              if (!current.empty()) {
                descriptors.push_back(current);
                current.clear();
                state = State::kAfter;
              }
            } else if (c == ',') {
              if (!current.empty()) descriptors.push_back(current);
              // The loop ends only after the shared ++pos below, which steps over this comma.
              done = true;
            } else if (c == '(') {
              current += c;
              state = State::kParens;
            } else {
              current += c;
            }
            break;
          case State::kParens:
            current += c;
            if (c == ')') state = State::kIn;
            break;
          case State::kAfter:
            if (!IsHtmlSpace(c)) {
              state = State::kIn;
              // Skips the ++pos below, so a comma or "(" found here is handled by the kIn rules.
              continue;  // the same character again, in a descriptor
            }
            break;
        }
        ++pos;
      }
    }
    if (url.empty()) continue;
    std::optional<double> width;
    std::optional<double> density;
    std::optional<double> height;
    bool error = false;
    for (const std::string& d : descriptors) {
      // Only non-empty strings are pushed above, so back() and the shortened view are valid.
      const char last = d.back();
      const std::string_view number = std::string_view(d).substr(0, d.size() - 1);
      if (last == 'w') {
        const std::optional<double> value = NonNegativeInteger(number);
        // A width may stand beside a height but not beside a density, and must not repeat. Zero is
        // an error here, while the density branch accepts it.
        if (width || density || !value || *value == 0) error = true;
        width = value;
      } else if (last == 'x') {
        const std::optional<double> value = FloatingPointNumber(number);
        if (width || density || height || !value || *value < 0) error = true;
        density = value;
      } else if (last == 'h') {
        const std::optional<double> value = NonNegativeInteger(number);
        if (height || density || !value || *value == 0) error = true;
        height = value;
      } else {
        error = true;
      }
    }
    // A height is only valid together with a width. It is checked for errors and then not stored,
    // as the pick does not use it.
    if (height && !width) error = true;
    if (error) continue;
    SrcsetCandidate candidate;
    candidate.url = std::string(url);
    if (width) {
      candidate.descriptor = SrcsetCandidate::Descriptor::kWidth;
      candidate.value = *width;
    } else if (density) {
      candidate.descriptor = SrcsetCandidate::Descriptor::kDensity;
      candidate.value = *density;
    }
    candidates.push_back(std::move(candidate));
  }
}

// Accepts exactly one length: empty text or trailing tokens give an empty result through
// WholeLength.
std::optional<double> CssLengthPx(std::string_view text, const ScreenMetrics& screen) {
  Tokens tokens;
  if (!Tokenize(text, tokens)) return std::nullopt;
  return LengthParser(tokens, 0, tokens.size(), screen).WholeLength();
}

bool MediaMatches(std::string_view media, const ScreenMetrics& screen) {
  Tokens tokens;
  if (!Tokenize(media, tokens)) return false;
  // Reached for whitespace or comments alone as well as for empty text, since neither leaves a
  // token.
  if (tokens.empty()) return true;
  for (const auto& [begin, end] : CommaParts(tokens)) {
    // A query that cannot be read is "not all"; the others still count.
    if (MediaParser(tokens, begin, end, screen).WholeQuery() == Truth::kTrue) return true;
  }
  return false;
}

double SourceSizePx(std::string_view sizes, const ScreenMetrics& screen) {
  // The raw text is split before tokenizing, so an entry Tokenize refuses is skipped by itself and
  // the later ones still count.
  for (const std::string_view entry : SplitTopLevelCommas(sizes)) {
    Tokens tokens;
    if (!Tokenize(entry, tokens) || tokens.empty()) continue;
    // The last component value is the size: one token, or a whole function.
    std::size_t size_begin = tokens.size() - 1;
    // An entry ending in ")" has a function as its size, so the scan goes backwards to the
    // matching opener. For "(min-width: 600px) calc(100vw - 32px)" it stops at calc and leaves the
    // condition in front.
    if (tokens.back().kind == Token::Kind::kClose) {
      int depth = 0;
      std::size_t k = tokens.size();
      while (k-- > 0) {
        const Token::Kind kind = tokens[k].kind;
        if (kind == Token::Kind::kClose) ++depth;
        if ((kind == Token::Kind::kOpen || kind == Token::Kind::kFunction) && --depth == 0) break;
      }
      // If no opener matches, k has wrapped past zero to the largest size_t, which the range test
      // catches. A match that is a bare "(" is a condition without a size.
      if (k >= tokens.size() || tokens[k].kind != Token::Kind::kFunction) continue;
      size_begin = k;
    }
    // WholeLength lets a bare negative dimension through, and a negative size is invalid here.
    if (tokens[size_begin].kind == Token::Kind::kNumber && tokens[size_begin].number < 0) continue;
    const std::optional<double> px = LengthParser(tokens, size_begin, tokens.size(), screen).WholeLength();
    if (!px) continue;
    // An entry without a condition applies at once and hides the ones after it. For "(max-width:
    // 600px) 100vw, 50vw" at 1280 the first condition is false and the second entry gives 640.
    if (size_begin == 0) return *px;
    if (MediaParser(tokens, 0, size_begin, screen).WholeCondition() == Truth::kTrue) return *px;
  }
  return screen.viewport_width;
}

// Takes the candidates by value because src may be appended to them.
std::string PickCandidate(std::vector<SrcsetCandidate> candidates, std::string_view sizes,
                          std::string_view src, const ScreenMetrics& screen) {
  using Descriptor = SrcsetCandidate::Descriptor;
  const auto any = [&](auto&& test) { return std::any_of(candidates.begin(), candidates.end(), test); };
  const bool has_width = any([](const SrcsetCandidate& c) { return c.descriptor == Descriptor::kWidth; });
  const bool has_1x =
      any([](const SrcsetCandidate& c) { return c.descriptor == Descriptor::kDensity && c.value == 1; });
  // Appended last, so a candidate of equal density from the srcset still wins. One without a
  // descriptor does not count as 1x in the test above, but it too comes before src in a tie.
  if (!src.empty() && !has_1x && !has_width) candidates.push_back({std::string(src), Descriptor::kNone, 0});
  if (candidates.empty()) return std::string();
  // Only width descriptors need the source size, so sizes is not read otherwise.
  const double size = has_width ? SourceSizePx(sizes, screen) : 0;
  const double dpr = screen.device_pixel_ratio;
  std::size_t best = candidates.size();
  double best_density = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const SrcsetCandidate& c = candidates[i];
    double density = 1;
    if (c.descriptor == Descriptor::kDensity) density = c.value;
    if (c.descriptor == Descriptor::kWidth) {
      // A 1280w image shown at 640 px has density 2. A source size of zero makes the width
      // candidates infinitely dense instead of dividing by zero; they then tie and the first is
      // kept.
      density = size > 0 ? c.value / size : std::numeric_limits<double>::infinity();
    }
    // The smallest at least the ratio, else the largest; the first of equals.
    if (best == candidates.size() || (best_density < dpr && density > best_density) ||
        (density >= dpr && density < best_density)) {
      // With a ratio of 2 and densities 1, 3, 2: 1 is taken first, 3 replaces it because 1 falls
      // short, then 2 replaces 3 as the smaller one that still suffices.
      best = i;
      best_density = density;
    }
  }
  return candidates[best].url;
}

// For "a.jpg 640w, b.jpg 1280w" with sizes "50vw" on a 1280 px viewport, the source size is 640
// and the densities are 1 and 2: a ratio of 1 picks a.jpg, a ratio of 2 picks b.jpg.
std::string PickSrcset(std::string_view srcset, std::string_view sizes, std::string_view src,
                       const ScreenMetrics& screen) {
  return PickCandidate(ParseSrcset(srcset), sizes, src, screen);
}

}  // namespace velonix
