// https through the http helpers. The helpers know one scheme, "http://"; an
// https URL is handed to them in its http form and each result is given its
// scheme back, so https://srv/a.htm has the host part https://srv/ and the
// file part a.htm. Every other URL, http included, gets exactly the helpers'
// results. The scheme is matched exactly, like everything the helpers match.
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velonix {

class ErrorSink;

inline constexpr std::string_view kSecureScheme = "https://";

// True when url begins with "https://".
bool IsSecureUrl(const std::string& url);
// The form the helpers read: "https://" becomes "http://"; others unchanged.
std::string ToHelperForm(const std::string& url);
// A helpers' result for an https URL: its "http://" becomes "https://" again.
std::string Secured(std::string result);

std::string SchemeUrlHostName(const std::string& url, ErrorSink* errors = nullptr);
std::string SchemeUrlFileName(const std::string& url, ErrorSink* errors = nullptr);
std::string SchemeCheckUrlFileName(const std::string& base, const std::string& link,
                                   ErrorSink* errors = nullptr);
}  // namespace velonix
