#pragma once

#include <string>

namespace velonix {

class ErrorSink;

// The display name of a URL on the Monitor tab: trimmed, without a leading
// "http://" (unless nothing would be left).
std::string GetHttpFileName(const std::string& url, ErrorSink* errors = nullptr);

// The line of a newly cached URL in the cached-file list: the file part of an
// http URL, the whole URL of an https one (so the two schemes stay apart);
// empty, and so not listed, when the file part is empty.
std::string GetCachedListName(const std::string& url, ErrorSink* errors = nullptr);

}  // namespace velonix
