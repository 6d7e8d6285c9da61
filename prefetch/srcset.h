// The image a browser picks from a srcset for its screen, and the media
// queries and lengths that pick depends on. The browser's own rules (HTML's
// srcset and sizes attributes, CSS media queries and lengths), as far as a
// page without its layout can be judged: a feature the screen below does not
// answer (height, orientation, colours) never matches. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velonix {

// What the user's browser draws on: its device pixel ratio and the width of
// its viewport in CSS pixels.
struct ScreenMetrics {
  double device_pixel_ratio = 1.0;
  double viewport_width = 1280;
};

// One image candidate of a srcset: a URL with a width ("640w"), a density
// ("2x") or neither (1x).
struct SrcsetCandidate {
  enum class Descriptor { kNone, kDensity, kWidth };
  std::string url;
  Descriptor descriptor = Descriptor::kNone;
  double value = 0;  // the density, or the width in image pixels
};

// The candidates of a srcset attribute, in order; a candidate with invalid
// descriptors is left out, as the browser leaves it out.
std::vector<SrcsetCandidate> ParseSrcset(std::string_view srcset);

// A CSS length in CSS pixels (px, em, rem, vw, vmin/vmax against the width,
// in, cm, mm, q, pt, pc, and calc(), min(), max(), clamp() of those); empty
// when it is none or needs what the screen does not say.
std::optional<double> CssLengthPx(std::string_view text, const ScreenMetrics& screen);

// Whether a media query list (a media attribute) matches the screen; an empty
// list matches.
bool MediaMatches(std::string_view media, const ScreenMetrics& screen);

// The source size a sizes attribute gives, in CSS pixels: the length of its
// first entry whose condition holds, or 100vw.
double SourceSizePx(std::string_view sizes, const ScreenMetrics& screen);

// The URL the browser picks: the candidates of srcset (with src as the 1x
// candidate when srcset has no 1x and no width candidate), each width turned
// into a density by the source size of `sizes`; then the smallest density at
// least the device pixel ratio, else the largest. Empty when there is nothing
// to pick.
std::string PickSrcset(std::string_view srcset, std::string_view sizes, std::string_view src,
                       const ScreenMetrics& screen);
// The same pick from parsed candidates.
std::string PickCandidate(std::vector<SrcsetCandidate> candidates, std::string_view sizes,
                          std::string_view src, const ScreenMetrics& screen);

}  // namespace velonix
