// Small loopback helpers for tests that start servers of their own.
#pragma once

#include <cstdint>

namespace velonix::testing {

// A port on 127.0.0.1 that was free a moment ago (a race with other programs
// is possible: callers retry a start that finds it taken).
std::uint16_t FreePort();
// True when something accepts connections on 127.0.0.1:port.
bool Accepts(std::uint16_t port);

}  // namespace velonix::testing
