#include "url/scheme_adapter.h"

#include "url/url_helpers.h"

namespace velonix {

namespace {

constexpr std::string_view kPlainScheme = "http://";

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string Secured(std::string result) {
  if (StartsWith(result, kPlainScheme)) result.insert(4, 1, 's');
  return result;
}

bool IsSecureUrl(const std::string& url) { return StartsWith(url, kSecureScheme); }

std::string ToHelperForm(const std::string& url) {
  if (!IsSecureUrl(url)) return url;
  std::string form = url;
  form.erase(4, 1);
  return form;
}

std::string SchemeUrlHostName(const std::string& url, ErrorSink* errors) {
  if (!IsSecureUrl(url)) return GetUrlHostName(url, errors);
  return Secured(GetUrlHostName(ToHelperForm(url), errors));
}

std::string SchemeUrlFileName(const std::string& url, ErrorSink* errors) {
  // The file part is the same text in both forms.
  return GetUrlFileName(ToHelperForm(url), errors);
}

std::string SchemeCheckUrlFileName(const std::string& base, const std::string& link, ErrorSink* errors) {
  if (!IsSecureUrl(base)) return CheckUrlFileName(base, link, errors);
  if (StartsWith(link, kPlainScheme) || IsSecureUrl(link)) return link;
  return Secured(CheckUrlFileName(ToHelperForm(base), link, errors));
}

}  // namespace velonix
