// Content codings: which coding a body is in, which ones a request takes, and
// bounded decoders for gzip, deflate, br and zstd (zlib, libbrotli, libzstd).
//
// A body is stored as it came, in its coding; it is decoded where its text is
// needed (the worker's page, whose links are read) and for a client that does
// not take that coding. Decoded bodies come from outside and may be made to
// blow up: every decoder stops at a cap on its output and fails, and fails as
// well on bytes that are not in the coding they claim.
//
// Pure functions are thread-safe; a ContentDecoder is used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/store/cache_store.h"

namespace velonix {

// What the workers ask for, in their order of preference.
inline constexpr std::string_view kWorkerAcceptEncoding = "gzip, br, zstd";

// The most a body may decode to, whatever its size limit.
inline constexpr std::uint64_t kMaxDecodedBody = std::uint64_t{64} << 20;

// The cap on a body fetched under a size limit (bytes on the wire; 0: none):
// 64 times the limit, at most kMaxDecodedBody.
std::uint64_t DecodedCapFor(std::uint64_t size_limit);

// The response's content coding, lowercased, "x-gzip" read as "gzip": "" for
// none (absent, or identity only); several codings as "gzip, br", in the
// order they were applied.
std::string ContentCodingOf(const HeaderList& response_headers);

// Whether a decoder is here for coding (as ContentCodingOf names it): gzip,
// deflate, br, zstd, and "" (nothing to decode). A body in several codings
// is not decoded.
bool CanDecode(std::string_view coding);

// Whether a request with these headers takes a body in coding (RFC 9110
// 12.5.3): named with a q above 0, or covered by "*". Without Accept-Encoding
// only identity is taken ("" or "identity"), which is also taken unless it is
// refused outright.
bool AcceptsCoding(const HeaderList& request_headers, std::string_view coding);

// How a stored body may answer a request.
enum class StoredForm {
  kAsStored,  // unencoded, or in a coding the request takes
  kDecoded,   // in a coding the request does not take, which can be decoded
  kNone,      // in a coding the request does not take and that cannot be decoded
};
StoredForm FormFor(const HeaderList& entry_headers, const HeaderList& request_headers);

// A streaming decoder: the encoded body goes in with Put, the decoded bytes
// come out with Take, and End tells whether the body was whole.
class ContentDecoder {
 public:
  enum class Status {
    kOk,
    kTooLarge,  // decodes past the cap
    kCorrupt,   // not in the coding it claims (or cut short, at End)
  };

  // A decoder for coding whose output may not pass cap bytes; nullptr when
  // CanDecode(coding) is false or coding is "".
  static std::unique_ptr<ContentDecoder> For(std::string_view coding, std::uint64_t cap);
  virtual ~ContentDecoder() = default;

  // More of the encoded body; what Take has not used yet is kept before it.
  void Put(const char* data, std::size_t n);
  // Decodes into out, up to n bytes; got is 0 when it needs more input or
  // the stream has ended. After a failure every call fails the same way.
  Status Take(char* out, std::size_t n, std::size_t& got);
  // The encoded body has ended: kOk when it was a whole stream (an empty
  // body counts as one) with nothing after it.
  Status End();

  [[nodiscard]] std::uint64_t DecodedBytes() const { return decoded_; }
  [[nodiscard]] const std::string& coding() const { return coding_; }
  // Why it failed, for a log line ("decodes past 6400000 bytes", "is not
  // gzip"); "" while it has not.
  [[nodiscard]] std::string Failure() const;

 protected:
  ContentDecoder(std::string coding, std::uint64_t cap) : coding_(std::move(coding)), cap_(cap) {}

  // One step of the library: from in (advanced past what it used) into out
  // (advanced past what it wrote). kOk with nothing used or written means
  // it needs more input or its stream has ended.
  virtual Status Step(const unsigned char*& in, std::size_t& in_left, unsigned char*& out,
                      std::size_t& out_left) = 0;
  // Whether the stream ended whole at the last byte given.
  [[nodiscard]] virtual bool Ended() const = 0;

 private:
  std::string coding_;
  std::uint64_t cap_;
  std::string input_;
  std::size_t used_ = 0;
  bool any_input_ = false;
  std::uint64_t decoded_ = 0;
  Status failed_ = Status::kOk;
};

// The whole of body decoded, for tests and benchmarks; on a failure `status`
// names it and `text` holds what came before.
struct DecodedBody {
  ContentDecoder::Status status = ContentDecoder::Status::kOk;
  std::string text;
};
DecodedBody DecodeWhole(std::string_view coding, std::string_view body, std::uint64_t cap);

}  // namespace velonix
