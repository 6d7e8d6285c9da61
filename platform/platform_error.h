// The exception a platform layer throws when a call into the browser or the
// network fails (a window closed mid-read, a frame that may not be read, ...).
// The core's procedures catch it and fail their pass quietly, as their callers
// expect.
#pragma once

#include <stdexcept>
#include <string>

namespace velonix {

class PlatformError : public std::runtime_error {
 public:
  explicit PlatformError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace velonix
