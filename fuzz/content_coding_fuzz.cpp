// The content decoders on any bytes, under any cap, fed and taken in any
// pieces; and the header readers on any header text. Input: a coding byte, a
// mode byte, feed and take sizes, a cap byte, then the body (mode 0: the
// encoded bytes as a server sent them; mode 1: a text that is encoded by the
// library's own encoder first, which must decode back to it; mode 2: response
// header lines NUL request header lines).
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/http/content_coding.h"

using velonix::ContentDecoder;
using velonix::HeaderList;
using velonix::fuzz::Input;
using Status = ContentDecoder::Status;

namespace {

const char* const kCodings[] = {"gzip", "deflate", "br", "zstd"};

HeaderList Lines(const std::string& text) {
  HeaderList headers;
  std::size_t at = 0;
  while (at <= text.size() && headers.size() < 32) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (auto colon = line.find(':'); colon != std::string::npos)
      headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    at = end + 1;
  }
  return headers;
}

std::string Encode(const std::string& coding, const std::string& text) {
  if (coding == "gzip" || coding == "deflate") {
    z_stream stream{};
    const int bits = coding == "gzip" ? 16 + MAX_WBITS : MAX_WBITS;
    FUZZ_CHECK(deflateInit2(&stream, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    FUZZ_CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
  }
  if (coding == "br") {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::string out(size == 0 ? text.size() + 1024 : size, '\0');
    FUZZ_CHECK(BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                     reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                     reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
  }
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1);
  FUZZ_CHECK(!ZSTD_isError(size));
  out.resize(size);
  return out;
}

struct Outcome {
  Status status = Status::kOk;
  std::string text;
};

Outcome Decode(const std::string& coding, const std::string& body, std::uint64_t cap, std::size_t feed,
               std::size_t take) {
  Outcome outcome;
  auto decoder = ContentDecoder::For(coding, cap);
  FUZZ_CHECK(decoder != nullptr);
  std::vector<char> out(take);
  std::size_t at = 0;
  for (int rounds = 0;; ++rounds) {
    // Every Take makes progress or asks for input: a loop here is a hang.
    FUZZ_CHECK(rounds < 10000000);
    std::size_t got = 0;
    outcome.status = decoder->Take(out.data(), out.size(), got);
    FUZZ_CHECK(got <= out.size());
    if (outcome.status != Status::kOk) {
      FUZZ_CHECK(got == 0);
      FUZZ_CHECK(!decoder->Failure().empty());
      // A failure stays.
      FUZZ_CHECK(decoder->Take(out.data(), out.size(), got) == outcome.status && got == 0);
      FUZZ_CHECK(decoder->End() == outcome.status);
      break;
    }
    if (got > 0) {
      outcome.text.append(out.data(), got);
      continue;
    }
    if (at == body.size()) {
      outcome.status = decoder->End();
      break;
    }
    const std::size_t n = std::min(feed, body.size() - at);
    decoder->Put(body.data() + at, n);
    at += n;
  }
  // Never more than the cap is handed out, and the count agrees.
  FUZZ_CHECK(outcome.text.size() <= cap);
  if (outcome.status == Status::kOk) FUZZ_CHECK(decoder->DecodedBytes() == outcome.text.size());
  if (outcome.status == Status::kTooLarge) FUZZ_CHECK(decoder->DecodedBytes() == cap + 1);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::string coding = kCodings[in.Byte() % 4];
  const int mode = in.Byte() % 3;
  const std::size_t feed = 1 + in.Byte() * 61;
  const std::size_t take = 1 + in.Byte() * 67;
  const std::uint64_t cap = std::uint64_t{1} << (in.Byte() % 21);
  const std::string rest = in.Rest();

  if (mode == 2) {
    const std::string::size_type nul = rest.find('\0');
    const HeaderList response = Lines(rest.substr(0, nul));
    const HeaderList request = Lines(nul == std::string::npos ? "" : rest.substr(nul + 1));
    const std::string stored = velonix::ContentCodingOf(response);
    const velonix::StoredForm form = velonix::FormFor(response, request);
    // Unencoded bodies and codings the client takes go as they are.
    if (stored.empty() || velonix::AcceptsCoding(request, stored))
      FUZZ_CHECK(form == velonix::StoredForm::kAsStored);
    if (form == velonix::StoredForm::kDecoded) FUZZ_CHECK(velonix::CanDecode(stored) && !stored.empty());
    return 0;
  }

  const std::string body = mode == 1 ? Encode(coding, rest) : rest;
  const Outcome pieces = Decode(coding, body, cap, feed, take);
  // However the body is cut up, it decodes to the same text or fails. Which
  // fault a body both corrupt and over the cap is failed for may differ: a
  // library given more input at once can find the corruption before it hands
  // out what came before it.
  const Outcome whole = Decode(coding, body, cap, body.size() + 1, 1 << 16);
  FUZZ_CHECK((pieces.status == Status::kOk) == (whole.status == Status::kOk));
  if (pieces.status == Status::kOk) FUZZ_CHECK(pieces.text == whole.text);
  if (mode == 1) {
    // What the encoder made decodes back, unless it is over the cap.
    const Status expected = rest.size() > cap ? Status::kTooLarge : Status::kOk;
    FUZZ_CHECK(pieces.status == expected && whole.status == expected);
    if (pieces.status == Status::kOk) FUZZ_CHECK(pieces.text == rest);
  }
  return 0;
}
