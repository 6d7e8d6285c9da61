// Internet error texts: the sentence for an internet library error code.
#pragma once

#include <cstdint>
#include <string>

namespace velonix {

// "" for 0 (and below); the code's text; "Error details not available." for
// any other code.
std::string DllErrorText(std::int64_t code);

// The sentence for any code a transfer may fail with: DllErrorText's, and for
// the secure channel's codes (12037 and on, which DllErrorText leaves to
// "Error details not available.") their own.
std::string InternetErrorText(std::int64_t code);

}  // namespace velonix
