#include "url/scheme_adapter.h"

#include "prefetch/html_refs.h"
#include "url/url_helpers.h"

namespace velonix {

namespace {

constexpr std::string_view kPlainScheme = "http://";

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A helpers' result for an https URL: its "http://" becomes "https://" again.
std::string Secured(std::string result) {
  if (StartsWith(result, kPlainScheme)) result.insert(4, 1, 's');
  return result;
}

}  // namespace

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

std::string SchemeCombineUrl(const std::string& page_url, const std::string& reference, ErrorSink* errors) {
  if (!IsSecureUrl(page_url)) return CombineUrl(page_url, reference, errors);
  if (StartsWith(reference, kPlainScheme) || IsSecureUrl(reference)) return reference;
  return Secured(CombineUrl(ToHelperForm(page_url), reference, errors));
}

std::string LoadableReference(const std::string& page_url, const std::string& reference, ErrorSink* errors) {
  std::string url = SchemeCombineUrl(page_url, reference, errors);
  if (IsSecureUrl(page_url) && StartsWith(url, kPlainScheme)) url.clear();
  return url;
}

}  // namespace velonix
