// The browser's pick from a srcset, and the media queries, sizes and lengths
// it rests on: tables, each failing row named.
#include "prefetch/srcset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace velonix {
namespace {

// Tables that follow the choice of an image address from its parts to the result: ParseSrcset
// reads the candidates, CssLengthPx resolves lengths, MediaMatches judges queries, SourceSizePx
// works out the width an image takes, and PickSrcset returns one address. Apart from the parsing
// test, the rows are judged against a ScreenMetrics built by Screen, which sets the pixel ratio
// and viewport width and leaves other fields as constructed. Its default width of 1280 explains
// most expected figures, such as 50vw being 640.
ScreenMetrics Screen(double dpr = 1.0, double width = 1280) {
  ScreenMetrics screen;
  screen.device_pixel_ratio = dpr;
  screen.viewport_width = width;
  return screen;
}

// Writes candidates in one line so that a row can state them as text. The number goes through %g,
// which drops trailing zeros: 1e1 shows as 10x and .5 as 0.5x.
std::string Shown(const std::vector<SrcsetCandidate>& candidates) {
  std::string out;
  for (const SrcsetCandidate& c : candidates) {
    if (!out.empty()) out += " | ";
    out += c.url;
    char number[32];
    std::snprintf(number, sizeof number, "%g", c.value);
    // A candidate with neither descriptor shows its address alone, which keeps "a.png" distinct
    // from "a.png 1x" in the expected texts.
    if (c.descriptor == SrcsetCandidate::Descriptor::kDensity) out += std::string(" ") + number + "x";
    if (c.descriptor == SrcsetCandidate::Descriptor::kWidth) out += std::string(" ") + number + "w";
  }
  return out;
}

// A comma inside an address belongs to it, as in "a,b.png" and the data: address; at its end it
// closes the candidate. Commas within parentheses do not separate either, so "a.png 1x (b.png 2x),
// c.png 3x" is two candidates, of which the first is bad. A height is accepted beside a width but
// not alone, and is not kept in the result.
TEST(Srcset, CandidatesAreReadAsTheBrowserReadsThem) {
  struct Row {
    const char* srcset;
    const char* candidates;
  };
  const Row rows[] = {
      {"", ""},
      {"a.png", "a.png"},
      {"a.png 1x, b.png 2x", "a.png 1x | b.png 2x"},
      {"a.png 480w, b.png 800w", "a.png 480w | b.png 800w"},
      {"a.png 1.5x", "a.png 1.5x"},
      {"a.png .5x", "a.png 0.5x"},
      {"a.png 1e1x", "a.png 10x"},
      {"  a.png   2x  ", "a.png 2x"},
      {"a,b.png 1x", "a,b.png 1x"},
      {"a.png, b.png 2x", "a.png | b.png 2x"},
      {", ,a.png 1x,,b.png 2x,", "a.png 1x | b.png 2x"},
      {"a.png\t1x,\nb.png\r2x", "a.png 1x | b.png 2x"},
      {"a.png 100w 50h", "a.png 100w"},
      // Candidates with bad descriptors are left out, the others kept.
      {"a.png 2x 480w, b.png 1x", "b.png 1x"},
      {"a.png 0w, b.png 1x", "b.png 1x"},
      {"a.png -1x, b.png 1x", "b.png 1x"},
      {"a.png 1.x, b.png +1x, c.png 1x", "c.png 1x"},
      {"a.png 50h, b.png 1x", "b.png 1x"},
      {"a.png 2w 3w, b.png foo, c.png 1x 1x, d.png 1x", "d.png 1x"},
      {"a.png (1x) 2x", ""},
      {"a.png 1x (b.png 2x), c.png 3x", "c.png 3x"},
      {"data:image/png;base64,AAAA 1x", "data:image/png;base64,AAAA 1x"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Shown(ParseSrcset(row.srcset)), row.candidates) << "srcset=\"" << row.srcset << "\"";
  }
}

// With em and rem at 16 px, 2em is 32. Absolute units rest on 96 px to the inch, so 72pt is 96. A
// bare number is a length only when it is 0. Within calc, plus and minus need blanks around them,
// a product needs a plain number on one side, and a negative result becomes 0: 1px - 5px gives 0,
// not -4.
TEST(Srcset, LengthsInCssPixels) {
  struct Row {
    const char* text;
    std::optional<double> px;
  };
  const Row rows[] = {
      {"10px", 10},
      {"2em", 32},
      {"1.5rem", 24},
      {"50vw", 640},
      {"1in", 96},
      {"2.54cm", 96},
      {"25.4mm", 96},
      {"72pt", 96},
      {"1pc", 16},
      {"0", 0},
      {"5", std::nullopt},
      {"50%", std::nullopt},
      {"10vh", std::nullopt},
      {"10 px", std::nullopt},
      {"calc(100vw - 280px)", 1000},
      {"CALC(50vw + 2em)", 672},
      {"calc(10px * 2)", 20},
      {"calc(2 * (3px + 1px))", 8},
      {"calc(100px / 4)", 25},
      {"calc(10px / 0)", std::nullopt},
      {"calc(10px * 2px)", std::nullopt},
      {"calc(10px + 2)", std::nullopt},
      {"calc(100vw-10px)", std::nullopt},
      {"calc(1px - 5px)", 0},
      {"min(100vw, 800px)", 800},
      {"max(10em, 100px)", 160},
      {"clamp(200px, 50vw, 600px)", 600},
      {"clamp(200px, 10vw, 600px)", 200},
      {"var(--w)", std::nullopt},
      {"calc(", std::nullopt},
  };
  for (const Row& row : rows) {
    const std::optional<double> px = CssLengthPx(row.text, Screen());
    // Comparing presence first, and stopping on a mismatch, guarantees that row.px holds a value
    // when it is dereferenced below.
    ASSERT_EQ(px.has_value(), row.px.has_value()) << "length \"" << row.text << "\"";
    if (px) {
      EXPECT_NEAR(*px, *row.px, 1e-9) << "length \"" << row.text << "\"";
    }
  }
}

// Queries separated by commas match when one of them does. A feature that is not understood makes
// its query false even under "not", so both prefers-color-scheme rows expect false. "and" and "or"
// may not be mixed at one level without parentheses, and a double range must point one way:
// "1000px < width > 1px" fails although both halves hold. 80em is 1280 px and 192dpi is a ratio of
// 2, so those rows sit exactly on the limit.
TEST(Srcset, MediaQueriesOfTheScreen) {
  struct Row {
    const char* media;
    double dpr;
    bool matches;
  };
  const Row rows[] = {
      {"", 1, true},
      {"all", 1, true},
      {"screen", 1, true},
      {"SCREEN", 1, true},
      {"print", 1, false},
      {"not print", 1, true},
      {"not screen", 1, false},
      {"tv", 1, false},
      {"only screen and (min-width: 800px)", 1, true},
      {"screen and (max-width: 800px)", 1, false},
      {"print, (min-width: 100px)", 1, true},
      {"(min-width: 1280px)", 1, true},
      {"(min-width: 1281px)", 1, false},
      {"(max-width: 80em)", 1, true},
      {"(width: 1280px)", 1, true},
      {"(width >= 1000px)", 1, true},
      {"(width < 1000px)", 1, false},
      {"(1000px < width <= 1280px)", 1, true},
      {"(1000px < width < 1280px)", 1, false},
      {"(1000px < width > 1px)", 1, false},
      {"(width)", 1, true},
      {"(min-resolution: 2dppx)", 1, false},
      {"(min-resolution: 2dppx)", 2, true},
      {"(min-resolution: 192dpi)", 2, true},
      {"(resolution >= 2x)", 2, true},
      {"(-webkit-min-device-pixel-ratio: 1.5)", 2, true},
      {"(-webkit-max-device-pixel-ratio: 1.5)", 2, false},
      {"(prefers-color-scheme: dark)", 1, false},
      {"not (prefers-color-scheme: dark)", 1, false},
      {"(orientation: landscape)", 1, false},
      {"(min-width: 100px) and (max-width: 2000px)", 1, true},
      {"(min-width: 100px) and (max-width: 200px)", 1, false},
      {"(max-width: 100px) or (min-width: 1000px)", 1, true},
      {"(min-width: 100px) and (max-width: 200px) or (width)", 1, false},
      {"not ((min-width: 2000px) or (max-width: 10px))", 1, true},
      {"screen and (min-width: 100px) or (max-width: 1px)", 1, false},
      {"screen and", 1, false},
      {"(min-width: 100px", 1, false},
      {"(min-width: 100)", 1, false},
      {"foo(bar)", 1, false},
      {"\"screen\"", 1, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MediaMatches(row.media, Screen(row.dpr)), row.matches)
        << "media=\"" << row.media << "\" at " << row.dpr << "x";
  }
}

// Entries are tried from left to right, and one that cannot be read is skipped without spoiling
// those after it: "-10px, 20px" gives 20. A condition without a length is skipped too, as is one
// that names a media type such as "screen and". When nothing is left the answer is 100vw, here
// 1280. Worked row: calc(50vw - 2rem) is 640 - 32 = 608.
TEST(Srcset, SizesGiveTheFirstMatchingLengthOr100vw) {
  struct Row {
    const char* sizes;
    double dpr;
    double px;
  };
  const Row rows[] = {
      {"", 1, 1280},
      {"50vw", 1, 640},
      {"(min-width: 1000px) 500px, 100vw", 1, 500},
      {"(min-width: 1400px) 500px, 100vw", 1, 1280},
      {"(max-width: 600px) 100vw, 50vw", 1, 640},
      {"(width >= 1280px) 300px, 10px", 1, 300},
      {"(400px <= width <= 700px) 1px, 2px", 1, 2},
      {"(min-width: 500px) 33.3vw", 1, 426.24},
      {"(min-width: 40em) 20rem", 1, 320},
      {"calc(100vw - 280px)", 1, 1000},
      {"(min-width: 1000px) calc(50vw - 2rem), 100vw", 1, 608},
      {"(min-width: 1000px) min(600px, 40vw), 100vw", 1, 512},
      {"(orientation: landscape) 10px, 20px", 1, 20},
      {"not (max-width: 500px) 10px, 20px", 1, 10},
      {"(min-width: 500px) and (max-width: 2000px) 10px, 20px", 1, 10},
      {"(max-width: 500px) or (min-width: 1000px) 10px, 20px", 1, 10},
      {"screen and (min-width: 1px) 10px, 20px", 1, 20},
      {"(min-resolution: 2dppx) 10px, 20px", 1, 20},
      {"(min-resolution: 2dppx) 10px, 20px", 2, 10},
      {"bogus, 300px", 1, 300},
      {"-10px, 20px", 1, 20},
      {"auto, 30px", 1, 30},
      {"50%, 40px", 1, 40},
      {"(min-width: 10px), 50px", 1, 50},
      {"calc(100vw-10px), 5px", 1, 5},
      {"(min-width: 10px) 10px 20px, 70px", 1, 70},
      {"10px,", 1, 10},
      {",,", 1, 1280},
  };
  for (const Row& row : rows) {
    EXPECT_NEAR(SourceSizePx(row.sizes, Screen(row.dpr)), row.px, 1e-9)
        << "sizes=\"" << row.sizes << "\" at " << row.dpr << "x";
  }
}

// A width turns into a density by dividing it by the source size. At 1280 px the widths 400, 800
// and 1600 give 0.3125, 0.625 and 1.25, so ratio 1 takes c.png; at 700 px, 800 gives 1.14 and
// b.png is enough. Order in the srcset matters only between equal densities, where the first one
// wins. A candidate without a descriptor counts as 1x, which is why "x.png" keeps src out.
TEST(Srcset, ThePickIsTheSmallestDensityAtLeastTheRatioElseTheLargest) {
  struct Row {
    const char* srcset;
    const char* sizes;
    // An empty src adds no candidate, so with an empty srcset as well the pick is an empty text.
    const char* src;
    double dpr;
    double width;
    const char* picked;
  };
  const Row rows[] = {
      {"", "", "", 1, 1280, ""},
      {"", "", "s.png", 1, 1280, "s.png"},
      {"a.png 1x, b.png 2x", "", "", 1, 1280, "a.png"},
      {"a.png 1x, b.png 2x", "", "", 1.5, 1280, "b.png"},
      {"a.png 1x, b.png 2x", "", "", 2, 1280, "b.png"},
      {"a.png 1x, b.png 2x", "", "", 3, 1280, "b.png"},
      {"a.png 1x, b.png 2x", "", "", 0.5, 1280, "a.png"},
      {"b.png 2x, a.png 1x", "", "", 1, 1280, "a.png"},
      {"a.png 1x, c.png 1.5x, b.png 2x", "", "", 1.25, 1280, "c.png"},
      {"a.png 1x, a2.png 1x", "", "", 1, 1280, "a.png"},
      {"a.png 0.5x, b.png 0.75x", "", "", 1, 1280, "b.png"},
      // src is the 1x candidate when the srcset has no 1x and no width.
      {"b.png 2x", "", "s.png", 1, 1280, "s.png"},
      {"b.png 2x", "", "s.png", 2, 1280, "b.png"},
      {"a.png 1x", "", "s.png", 1, 1280, "a.png"},
      {"x.png", "", "s.png", 1, 1280, "x.png"},
      {"a.png 400w", "", "s.png", 1, 1280, "a.png"},
      {"bad 0w", "", "s.png", 1, 1280, "s.png"},
      // Widths: the width over the source size (100vw without sizes).
      {"a.png 400w, b.png 800w, c.png 1600w", "", "", 1, 1280, "c.png"},
      {"a.png 400w, b.png 800w, c.png 1600w", "", "", 1, 700, "b.png"},
      {"a.png 400w, b.png 800w, c.png 1600w", "400px", "", 1, 1280, "a.png"},
      {"a.png 400w, b.png 800w, c.png 1600w", "400px", "", 2, 1280, "b.png"},
      {"a.png 400w, b.png 800w, c.png 1600w", "400px", "", 3, 1280, "c.png"},
      {"a.png 400w, b.png 800w, c.png 1600w", "(min-width: 2000px) 400px, 640px", "", 1, 1280, "b.png"},
      {"a.png 400w, b.png 800w, c.png 1600w", "(min-width: 1000px) 300px, 100vw", "", 1, 1280, "a.png"},
      {"a.png 400w, b.png 800w, c.png 1600w", "(min-width: 1000px) 300px, 100vw", "", 1, 900, "c.png"},
      {"a.png 400w, b.png 800w, c.png 1600w", "50vw", "", 1, 1280, "b.png"},
      {"a.png 400w, b.png 800w", "0px", "", 1, 1280, "a.png"},
      // Widths and densities in one set: a width becomes a density too.
      {"a.png 640w, b.png 2x", "", "", 1, 1280, "b.png"},
      {"a.png 1280w, b.png 2x", "", "", 1, 1280, "a.png"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PickSrcset(row.srcset, row.sizes, row.src, Screen(row.dpr, row.width)), row.picked)
        << "srcset=\"" << row.srcset << "\" sizes=\"" << row.sizes << "\" src=\"" << row.src << "\" at "
        << row.dpr << "x, " << row.width << "px wide";
  }
}

}  // namespace
}  // namespace velonix
