// URL helpers: the host part and file part of a URL, and joining a link to a
// base. The host part runs from "http://" through the first "/" after the
// server name (a "/" is appended when there is none); the file part is the
// rest, without a leading "/". Strings are bytes; every search and comparison
// is exact and case-sensitive. Stateless and thread-safe.
#pragma once

#include <string>

namespace velonix {

class ErrorSink;

std::string GetUrlHostName(const std::string& url, ErrorSink* errors = nullptr);
std::string GetUrlFileName(const std::string& url, ErrorSink* errors = nullptr);
std::string CheckUrlFileName(const std::string& base, const std::string& link, ErrorSink* errors = nullptr);

// The text without the spaces at both ends (spaces only, not tabs or line breaks).
std::string TrimSpaces(const std::string& text);

}  // namespace velonix
