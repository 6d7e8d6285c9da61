// Why a link was given up without being loaded, for the window's counts.
#pragma once

#include <cstddef>

namespace velonix {

enum class DropReason : std::size_t {
  kTooBig,     // longer than the largest file, by its length or as it came
  kWrongType,  // its ending is none of the cacheable types
  kPrivate,    // a public page's link to a private address
  kFailed,     // the server could not be reached or did not answer whole
};
inline constexpr std::size_t kDropReasons = 4;

}  // namespace velonix
