// The freshness rules and the proxy's decision on entries with any 64-bit
// times. Input: request, response, validated, now and run-start times (8
// bytes each), a mode byte, a status byte, then entry header lines NUL
// request header lines.
#include <cctype>
#include <limits>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/proxy/freshness.h"
#include "platform/store/http_cache_rules.h"

using velonix::HeaderList;
using velonix::StoredUse;
using velonix::fuzz::Input;

namespace {

HeaderList Lines(const std::string& text) {
  HeaderList headers;
  std::size_t at = 0;
  while (at <= text.size() && headers.size() < 32) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      auto value = line.find_first_not_of(' ', colon + 1);
      headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    at = end + 1;
  }
  return headers;
}

bool IsHopByHop(const std::string& name) {
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n == "connection" || n == "keep-alive" || n == "transfer-encoding" || n == "upgrade" || n == "te";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  velonix::CacheEntryInfo entry;
  entry.request_time = in.I64();
  entry.response_time = in.I64();
  entry.validated_time = in.I64();
  const std::int64_t now = in.I64();
  const std::int64_t run_start = in.I64();
  static constexpr int kModes[] = {velonix::kSyncNever, 1, velonix::kSyncOncePerSession,
                                   velonix::kSyncEveryVisit};
  const int mode = kModes[in.Byte() % 4];
  static constexpr int kStatuses[] = {200, 203, 204, 206, 301, 304, 404, 500};
  entry.status = kStatuses[in.Byte() % 8];
  entry.url = "http://example.test/";
  entry.headers = Lines(in.Part());
  const HeaderList request = Lines(in.Rest());

  const std::int64_t age = velonix::CurrentAge(entry, now);
  const std::int64_t lifetime = velonix::FreshnessLifetime(entry);
  FUZZ_CHECK(age >= 0);
  FUZZ_CHECK(lifetime >= 0);
  const bool fresh = velonix::IsFresh(entry, request, now);
  const StoredUse use = velonix::DecideStoredUse(entry, request, mode, run_start, now);
  if (velonix::RequiresValidation(entry)) {
    FUZZ_CHECK(!fresh);
    FUZZ_CHECK(use == StoredUse::kValidate);
    FUZZ_CHECK(!velonix::MayServeStaleOnError(entry, request, now));
  }
  // A stale entry that forbids staleness is checked in every mode and never
  // stands in for a failed origin.
  const velonix::CacheControl cc = velonix::CacheControlOf(entry.headers);
  if (age >= lifetime && (cc.must_revalidate || cc.proxy_revalidate || cc.s_maxage)) {
    FUZZ_CHECK(!velonix::MayServeStaleOnError(entry, request, now));
    FUZZ_CHECK(use == StoredUse::kValidate);
  }
  if (mode == velonix::kSyncEveryVisit) FUZZ_CHECK(use == StoredUse::kValidate);
  // Where the mode leaves it to the rules, a served entry is a fresh one.
  if (mode == 1 && use == StoredUse::kServe) FUZZ_CHECK(fresh);
  // The same entry later is never fresher.
  if (now < std::numeric_limits<std::int64_t>::max()) {
    FUZZ_CHECK(velonix::CurrentAge(entry, now + 1) >= age);
  }

  const HeaderList conditional = velonix::ConditionalRequestHeaders(entry);
  FUZZ_CHECK(conditional.size() <= 2);
  if (!velonix::HasValidator(entry)) FUZZ_CHECK(conditional.empty());

  const HeaderList merged = velonix::MergeNotModified(entry.headers, request);
  for (const auto& field : request) {
    if (IsHopByHop(field.first)) {
      // A hop-by-hop field of the 304 never lands in the stored headers.
      bool stored = false;
      for (const auto& s : entry.headers) stored = stored || s == field;
      bool found = false;
      for (const auto& m : merged) found = found || m == field;
      FUZZ_CHECK(!found || stored);
    }
  }
  (void)velonix::ClientHasCurrentCopy(entry, request);
  return 0;
}
