/*
 * Negotiates content codings and decodes gzip, deflate, br and zstd bodies piece by piece under a
 * size cap. The header functions reduce coding names to one spelling, so that FormFor can compare
 * an entry's coding with what a request accepts. For decoding, ContentDecoder::For picks a
 * subclass, Put queues input, Take runs the subclass's Step until it yields text or needs more
 * input, and End checks that the stream was complete. The first failure sticks in failed_ and is
 * returned by later calls to Take and End. DecodeWhole runs that sequence over a body already in
 * memory.
 */
#include "platform/http/content_coding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "platform/net_address.h"
#include "platform/store/http_cache_rules.h"

namespace velonix {

namespace {

// The names RFC 9110 8.4.1 makes equal to the registered ones.
std::string CodingName(std::string_view text) {
  std::string name = AsciiLower(TrimOws(text));
  if (name == "x-gzip") return "gzip";
  if (name == "x-compress") return "compress";
  return name;
}

// One Accept-Encoding element: its coding and whether its q is above 0.
struct Acceptance {
  std::string coding;
  bool taken = true;
};

std::vector<Acceptance> Acceptances(const HeaderList& request_headers) {
  std::vector<Acceptance> out;
  for (const std::string& token : HeaderTokens(request_headers, "Accept-Encoding")) {
    std::string_view item = token;
    Acceptance a;
    a.coding = CodingName(item.substr(0, item.find(';')));
    // Walks the parameters between semicolons. Spaces are removed first, so "gzip; q = 0" is read
    // as "q=0".
    for (auto semi = item.find(';'); semi != std::string_view::npos;) {
      const auto next = item.find(';', semi + 1);
      std::string param =
          AsciiLower(item.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1));
      param.erase(std::remove(param.begin(), param.end(), ' '), param.end());
      if (param.rfind("q=", 0) == 0) {
        const std::string q = param.substr(2);
        // A weight is zero when it holds nothing but zeros and dots: "0" and "0.000" refuse the
        // coding, "0.5" takes it because of the 5, and an empty value counts as taken.
        a.taken = q.empty() || q.find_first_not_of("0.") != std::string::npos;
      }
      semi = next;
    }
    if (!a.coding.empty()) out.push_back(std::move(a));
  }
  return out;
}

// An element naming the coding outranks "*", wherever it stands in the list: with "gzip;q=0, *"
// gzip is refused and br is taken. When a name is repeated, its last element decides.
bool TakesOne(const HeaderList& request_headers, const std::string& coding) {
  const bool has_header = HasHeader(request_headers, "Accept-Encoding");
  const std::vector<Acceptance> list = Acceptances(request_headers);
  std::optional<bool> named;
  std::optional<bool> any;
  for (const Acceptance& a : list) {
    if (a.coding == coding) named = a.taken;
    if (a.coding == "*") any = a.taken;
  }
  if (named) return *named;
  // Identity needs no mention to be acceptable; it is refused only by its own zero weight or by a
  // "*" with a zero weight.
  if (coding == "identity") return !any || *any;
  // Without the header a client is taken to read no coding: it may be a
  // tool that cannot, whatever the RFC allows.
  return has_header && any && *any;
}

std::vector<std::string> SplitCodings(std::string_view coding) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes size() so that the piece after the last comma is handled too; start then
  // becomes size() + 1 and ends the loop.
  while (start <= coding.size()) {
    auto comma = coding.find(',', start);
    if (comma == std::string_view::npos) comma = coding.size();
    const std::string name = CodingName(coding.substr(start, comma - start));
    if (!name.empty()) out.push_back(name);
    start = comma + 1;
  }
  return out;
}

class ZlibDecoder final : public ContentDecoder {
 public:
  // gzip: a gzip stream, members one after another; deflate: the zlib
  // format, or raw deflate as some servers send it (as browsers accept).
  ZlibDecoder(std::string coding, std::uint64_t cap, bool gzip)
      : ContentDecoder(std::move(coding), cap), gzip_(gzip) {}
  ~ZlibDecoder() override {
    // inflateEnd may run only on a stream that inflateInit2 set up, which started_ records.
    if (started_) inflateEnd(&stream_);
  }
  ZlibDecoder(const ZlibDecoder&) = delete;
  ZlibDecoder& operator=(const ZlibDecoder&) = delete;

 protected:
  Status Step(const unsigned char*& in, std::size_t& in_left, unsigned char*& out,
              std::size_t& out_left) override {
    if (!started_) {
      int bits = 16 + MAX_WBITS;
      if (!gzip_) {
        // The zlib header's two bytes decide; wait for them.
        if (in_left < 2) return Status::kOk;
        // A zlib header has 8 in the low four bits of its first byte and is, as a big-endian
        // number, a multiple of 31. Bytes 78 9C pass: 0x789C is 30876, or 31 * 996. Negative
        // window bits tell zlib to expect raw deflate without a header.
        const bool wrapped = (in[0] & 0x0f) == 8 && ((in[0] << 8) | in[1]) % 31 == 0;
        bits = wrapped ? MAX_WBITS : -MAX_WBITS;
      }
      if (inflateInit2(&stream_, bits) != Z_OK) return Status::kCorrupt;
      started_ = true;
    }
    if (ended_) {
      if (in_left == 0) return Status::kOk;
      // Another gzip member may follow; anything else after the end is not the coding.
      if (!gzip_ || inflateReset(&stream_) != Z_OK) return Status::kCorrupt;
      // From here the new member must finish as well, or End reports the body as corrupt.
      ended_ = false;
    }
    stream_.next_in = const_cast<Bytef*>(in);
    // zlib counts in uInt, which can be narrower than size_t. A larger buffer is offered in part,
    // and the counts below advance only by what was really used.
    stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out_left, UINT_MAX));
    const uInt in_before = stream_.avail_in;
    const uInt out_before = stream_.avail_out;
    const int result = inflate(&stream_, Z_NO_FLUSH);
    in += in_before - stream_.avail_in;
    in_left -= in_before - stream_.avail_in;
    out += out_before - stream_.avail_out;
    out_left -= out_before - stream_.avail_out;
    if (result == Z_STREAM_END) {
      ended_ = true;
      return Status::kOk;
    }
    // Z_BUF_ERROR only means that no progress was possible without more input or room, so it is
    // not a failure. Other results, such as a request for a preset dictionary, are.
    return result == Z_OK || result == Z_BUF_ERROR ? Status::kOk : Status::kCorrupt;
  }
  [[nodiscard]] bool Ended() const override { return ended_; }

 private:
  bool gzip_;
  bool started_ = false;
  bool ended_ = false;
  z_stream stream_{};
};

class BrotliDecoder final : public ContentDecoder {
 public:
  BrotliDecoder(std::string coding, std::uint64_t cap)
      : ContentDecoder(std::move(coding), cap),
        state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }
  BrotliDecoder(const BrotliDecoder&) = delete;
  BrotliDecoder& operator=(const BrotliDecoder&) = delete;

 protected:
  Status Step(const unsigned char*& in, std::size_t& in_left, unsigned char*& out,
              std::size_t& out_left) override {
    if (!state_) return Status::kCorrupt;
    // A brotli stream has no successor: a byte left after its end makes the body corrupt, unlike
    // with gzip members or zstd frames.
    if (ended_) return in_left == 0 ? Status::kOk : Status::kCorrupt;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state_, &in_left, &in, &out_left, &out, nullptr);
    if (result == BROTLI_DECODER_RESULT_ERROR) return Status::kCorrupt;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) ended_ = true;
    // Both needing more input and needing more output room land here; Take tells them apart by
    // what was consumed and written.
    return Status::kOk;
  }
  [[nodiscard]] bool Ended() const override { return ended_; }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
};

class ZstdDecoder final : public ContentDecoder {
 public:
  // Window log 23 allows 2^23 bytes, which is 8 MiB. If the stream could not be created, the
  // constructor still succeeds and Step reports kCorrupt.
  ZstdDecoder(std::string coding, std::uint64_t cap)
      : ContentDecoder(std::move(coding), cap), stream_(ZSTD_createDStream()) {
    // The window HTTP decoders are held to (RFC 8878 3.1.1.1.2): a frame
    // asking for more is refused rather than given the memory.
    if (stream_) ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, 23);
  }
  ~ZstdDecoder() override {
    if (stream_) ZSTD_freeDStream(stream_);
  }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

 protected:
  Status Step(const unsigned char*& in, std::size_t& in_left, unsigned char*& out,
              std::size_t& out_left) override {
    if (!stream_) return Status::kCorrupt;
    if (in_left == 0 && frame_ended_) return Status::kOk;
    if (frame_ended_ || !frame_started_) {
      // Each frame is a zstd frame or a skippable one (RFC 8878). The
      // library would also take its pre-1.0 formats, and decode them or not
      // depending on how the body was cut up: they are refused here.
      if (in_left < 4) return Status::kOk;
      // The magic is little-endian on the wire: bytes 28 B5 2F FD give 0xFD2FB528. Nothing is
      // consumed here, as the library must see these bytes too.
      const std::uint32_t magic = std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 |
                                  std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
      // The mask clears the low four bits, so the skippable magics 0x184D2A50 to 0x184D2A5F all
      // match.
      if (magic != 0xFD2FB528u && (magic & 0xFFFFFFF0u) != 0x184D2A50u) return Status::kCorrupt;
      frame_started_ = true;
      frame_ended_ = false;
    }
    ZSTD_inBuffer input{in, in_left, 0};
    ZSTD_outBuffer output{out, out_left, 0};
    const std::size_t result = ZSTD_decompressStream(stream_, &output, &input);
    in += input.pos;
    in_left -= input.pos;
    out += output.pos;
    out_left -= output.pos;
    if (ZSTD_isError(result)) return Status::kCorrupt;
    // 0: a frame was decoded and flushed whole; another may follow.
    frame_ended_ = result == 0;
    return Status::kOk;
  }
  [[nodiscard]] bool Ended() const override { return frame_ended_; }

 private:
  ZSTD_DStream* stream_;
  bool frame_started_ = false;
  bool frame_ended_ = false;
};

}  // namespace

std::uint64_t DecodedCapFor(std::uint64_t size_limit) {
  // Zero means no limit was given. Comparing against the quotient keeps the multiplication below
  // from overflowing or passing kMaxDecodedBody; where that leaves room, a limit of 1000 gives
  // 64000.
  if (size_limit == 0 || size_limit > kMaxDecodedBody / 64) return kMaxDecodedBody;
  return size_limit * 64;
}

std::string ContentCodingOf(const HeaderList& response_headers) {
  std::string joined;
  for (const std::string& token : HeaderTokens(response_headers, "Content-Encoding")) {
    const std::string name = CodingName(token);
    // Identity changes nothing in the body, so "identity, X-GZIP" comes out as plain "gzip".
    if (name.empty() || name == "identity") continue;
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

// Matches the whole normalised string, so a stack such as "gzip, br" is not decodable here even
// though each part is.
bool CanDecode(std::string_view coding) {
  return coding.empty() || coding == "gzip" || coding == "deflate" || coding == "br" || coding == "zstd";
}

bool AcceptsCoding(const HeaderList& request_headers, std::string_view coding) {
  const std::vector<std::string> codings = SplitCodings(coding);
  if (codings.empty()) return TakesOne(request_headers, "identity");
  // A stacked body is readable only to a client that takes every layer of it.
  return std::all_of(codings.begin(), codings.end(),
                     [&](const std::string& one) { return TakesOne(request_headers, one); });
}

StoredForm FormFor(const HeaderList& entry_headers, const HeaderList& request_headers) {
  const std::string coding = ContentCodingOf(entry_headers);
  if (coding.empty() || AcceptsCoding(request_headers, coding)) return StoredForm::kAsStored;
  return CanDecode(coding) ? StoredForm::kDecoded : StoredForm::kNone;
}

// Null is returned for an empty coding as well as an unknown one, so callers must tell the two
// apart themselves.
std::unique_ptr<ContentDecoder> ContentDecoder::For(std::string_view coding, std::uint64_t cap) {
  const std::string name(coding);
  if (name == "gzip" || name == "deflate") return std::make_unique<ZlibDecoder>(name, cap, name == "gzip");
  if (name == "br") return std::make_unique<BrotliDecoder>(name, cap);
  if (name == "zstd") return std::make_unique<ZstdDecoder>(name, cap);
  return nullptr;
}

void ContentDecoder::Put(const char* data, std::size_t n) {
  // An empty piece must not set any_input_: a body with no bytes at all passes End, although no
  // stream was ever finished.
  if (n == 0) return;
  any_input_ = true;
  if (used_ == input_.size()) {
    input_.assign(data, n);
  } else {
    // Input the decoder left unread, such as one lone byte of a deflate header, must stay in front
    // of the new piece.
    input_.erase(0, used_);
    input_.append(data, n);
  }
  used_ = 0;
}

ContentDecoder::Status ContentDecoder::Take(char* out, std::size_t n, std::size_t& got) {
  got = 0;
  if (failed_ != Status::kOk) return failed_;
  // One byte past the cap is enough to tell; nothing more is made.
  if (const std::uint64_t left = cap_ - decoded_; left < n) n = static_cast<std::size_t>(left) + 1;
  // With a cap of 100 and 90 bytes decoded, a request for 64 is cut to 11: the eleventh byte
  // brings decoded_ to 101 and proves the overrun. The subtraction cannot wrap, because passing
  // the cap sets failed_ and later calls return before reaching it.
  auto* at = reinterpret_cast<unsigned char*>(out);
  std::size_t room = n;
  while (room > 0) {
    const auto* in = reinterpret_cast<const unsigned char*>(input_.data()) + used_;
    std::size_t in_left = input_.size() - used_;
    const std::size_t in_before = in_left;
    const std::size_t room_before = room;
    const Status status = Step(in, in_left, at, room);
    used_ += in_before - in_left;
    const std::size_t made = room_before - room;
    got += made;
    decoded_ += made;
    // What a step wrote came before whatever it then failed on, so past the
    // cap is named first.
    if (decoded_ > cap_) {
      failed_ = Status::kTooLarge;
    } else if (status != Status::kOk) {
      failed_ = status;
    }
    if (failed_ != Status::kOk) {
      // Bytes may already have been written to out; a count of zero tells the caller to disregard
      // them.
      got = 0;
      return failed_;
    }
    // A step may consume input without yielding text, as with a header, so the loop goes on while
    // input moves. Returning kOk with got at 0 thus means that the queued input is used up or too
    // short to continue; a nonzero got may be less than n.
    if (got > 0 || in_before == in_left) break;
  }
  return Status::kOk;
}

// Call this only after Take has returned kOk with got at 0. Earlier, unread input or text still
// held by the decoder would count as corruption.
ContentDecoder::Status ContentDecoder::End() {
  if (failed_ != Status::kOk) return failed_;
  if (!any_input_) return Status::kOk;
  if (used_ != input_.size() || !Ended()) failed_ = Status::kCorrupt;
  return failed_;
}

std::string ContentDecoder::Failure() const {
  switch (failed_) {
    case Status::kTooLarge:
      return "decodes past " + std::to_string(cap_) + " bytes";
    case Status::kCorrupt:
      return "is not " + coding_;
    case Status::kOk:
      break;
  }
  return "";
}

DecodedBody DecodeWhole(std::string_view coding, std::string_view body, std::uint64_t cap) {
  DecodedBody result;
  auto decoder = ContentDecoder::For(coding, cap);
  if (!decoder) {
    if (coding.empty()) {
      result.text.assign(body);
    } else {
      result.status = ContentDecoder::Status::kCorrupt;
    }
    return result;
  }
  decoder->Put(body.data(), body.size());
  char chunk[16384];
  // Repeats until a call yields nothing. On failure, text keeps the chunks decoded before it, so
  // callers must look at status first.
  for (;;) {
    std::size_t got = 0;
    result.status = decoder->Take(chunk, sizeof chunk, got);
    if (result.status != ContentDecoder::Status::kOk || got == 0) break;
    result.text.append(chunk, got);
  }
  if (result.status == ContentDecoder::Status::kOk) result.status = decoder->End();
  return result;
}

}  // namespace velonix
