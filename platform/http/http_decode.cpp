// The body handed up decoded: a response in a content coding goes into the
// store as it came, while the caller reads its text. It is committed only
// when it decoded whole within its cap, so a body that lies about its coding
// or blows up is neither stored nor handed up as text.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/http/address_policy.h"
#include "platform/http/internet_state.h"
#include "platform/store/http_cache_rules.h"

namespace velonix {

using namespace internet_internal;

namespace {

constexpr std::size_t kWireChunk = 16 * 1024;

}  // namespace

bool BeastInternet::Impl::StartDecoding(Request& r) {
  r.decoder.reset();
  r.decoded_rest.clear();
  r.decoded_at = 0;
  const std::string coding = ContentCodingOf(r.headers);
  if (coding.empty()) return true;
  r.decoder = ContentDecoder::For(coding, DecodedCapFor(r.connection->size_limit));
  if (r.decoder) return true;
  // Asked for gzip, br and zstd and sent something else: there is no text
  // to read, and a browser that takes it fetches it itself.
  std::fprintf(stderr, "velonix: not prefetching %s: its body is in a coding not read here (%.40s)\n",
               UrlForLog(r.url.Key()).c_str(), coding.c_str());
  SetError(kErrorInvalidServerResponse);
  return false;
}

bool BeastInternet::Impl::DecodeFailed(Request& r) {
  std::fprintf(stderr, "velonix: not prefetching %s: its %s body %s\n", UrlForLog(r.url.Key()).c_str(),
               r.decoder->coding().c_str(), r.decoder->Failure().c_str());
  SetError(kErrorInvalidServerResponse);
  return false;
}

bool BeastInternet::Impl::FinishDecoded(Request& r) {
  char chunk[kWireChunk];
  for (;;) {
    std::size_t got = 0;
    if (r.decoder->Take(chunk, sizeof chunk, got) != ContentDecoder::Status::kOk) return DecodeFailed(r);
    if (got == 0) break;
    r.decoded_rest.append(chunk, got);
  }
  if (r.decoder->End() != ContentDecoder::Status::kOk) return DecodeFailed(r);
  return Finish(r);
}

bool BeastInternet::Impl::ReadDecoded(Request& r, char* out, std::size_t n, std::size_t& got) {
  got = 0;
  for (;;) {
    if (r.decoded_at < r.decoded_rest.size()) {
      got = std::min(n, r.decoded_rest.size() - r.decoded_at);
      std::memcpy(out, r.decoded_rest.data() + r.decoded_at, got);
      r.decoded_at += got;
      return true;
    }
    if (r.finished) return true;
    if (r.decoder->Take(out, n, got) != ContentDecoder::Status::kOk) return DecodeFailed(r);
    if (got > 0) return true;
    if (r.parser->is_done()) return FinishDecoded(r);
    char wire[kWireChunk];
    std::size_t read = 0;
    if (!ReadBody(r, wire, sizeof wire, read)) return false;
    r.wire_bytes += read;
    if (r.writer && read > 0 && !r.writer->Append(wire, read))
      r.writer.reset();  // a full disk costs the entry only
    r.decoder->Put(wire, read);
    // The last byte came: the entry is committed now, whether or not the
    // caller reads the text to its end.
    if (r.parser->is_done() && !FinishDecoded(r)) return false;
  }
}

}  // namespace velonix
