#pragma once

#include <string>

namespace velonix {

class ErrorSink;

// The display name of a URL on the Monitor tab: trimmed, without a leading
// "http://" (unless nothing would be left).
std::string GetHttpFileName(const std::string& url, ErrorSink* errors = nullptr);

}  // namespace velonix
