// The figures of the window's status lines and the tray's tip, and their
// texts. StatusFigures is a plain value: the engine compares the last one
// shown with the current one and repaints only when they differ.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/run_figures.h"
#include "prefetch/drop_reasons.h"

namespace velonix {

struct StatusFigures {
  LayerFigures layers;
  std::uint64_t pages_open = 0;
  std::uint64_t links_waiting = 0;
  std::array<std::uint64_t, kDropReasons> dropped{};
};

bool operator==(const StatusFigures& a, const StatusFigures& b);

// "0 bytes", "512 bytes", "1.5 KB", "12.0 MB", "1.0 GB" (1024 steps).
std::string ByteText(std::uint64_t bytes);

// Four lines: the browser (or none, with what to do), the pages and links,
// the store, the links dropped by reason.
std::vector<std::string> StatusLines(const StatusFigures& figures);

// The same in one line, for the tray's tip.
std::string StatusTipLine(const StatusFigures& figures);

}  // namespace velonix
