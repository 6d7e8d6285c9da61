#pragma once

#include <string>

namespace velonix {

// The address cut at its first "?", or, without one, at its first "#".
std::string TrimUrlQuery(const std::string& url);

}  // namespace velonix
