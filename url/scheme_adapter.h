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

std::string SchemeUrlHostName(const std::string& url, ErrorSink* errors = nullptr);
std::string SchemeUrlFileName(const std::string& url, ErrorSink* errors = nullptr);
std::string SchemeCheckUrlFileName(const std::string& base, const std::string& link,
                                   ErrorSink* errors = nullptr);
// CombineUrl for a page of either scheme: a relative reference of an https
// page gives an https URL; an absolute http:// or (on an https page)
// https:// reference is kept as it is.
std::string SchemeCombineUrl(const std::string& page_url, const std::string& reference,
                             ErrorSink* errors = nullptr);

// The URL a worker loads for a reference of page_url, or empty when it must
// not: an http URL embedded in an https page is mixed content, which the
// browser blocks or upgrades, so loading it would only waste a transfer.
std::string LoadableReference(const std::string& page_url, const std::string& reference,
                              ErrorSink* errors = nullptr);

}  // namespace velonix
