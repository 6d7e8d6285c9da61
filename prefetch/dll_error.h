// Internet error texts: the sentence for an internet library error code.
#pragma once

#include <cstdint>
#include <string>

namespace velonix {

// "" for 0 (and below); the code's text; "Error details not available." for
// any other code.
std::string DllErrorText(std::int64_t code);

}  // namespace velonix
