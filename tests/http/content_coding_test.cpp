// The content codings alone: which coding a body is in, what a request
// takes, and the bounded decoders on whole, cut, lying and exploding bodies.
#include "platform/http/content_coding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/origin_server.h"

namespace velonix {
namespace {

using testing::EncodeBody;
using Status = ContentDecoder::Status;

// The text is n lowercase letters, the same on each run. Steps of 7 reach all 26 letters, and i /
// 13 shifts the sequence by one every 13 characters: i = 12 gives 84 % 26 = 6, 'g', and i = 13
// gives 92 % 26 = 14, 'o'. The sequence repeats only after 169 characters, so a decoder that drops
// or doubles a small piece changes the text.
std::string Text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// Turns a status into words so that a failed expectation prints something readable. Callers wrap
// one side in std::string, because comparing two const char* would compare addresses.
const char* Name(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kTooLarge:
      return "too large";
    case Status::kCorrupt:
      return "corrupt";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

// Decodes body fed in pieces of `feed` bytes and taken in pieces of `take`.
DecodedBody DecodeInPieces(const std::string& coding, const std::string& body, std::uint64_t cap,
                           std::size_t feed, std::size_t take) {
  DecodedBody result;
  // For gives null for a coding it has no decoder for; the caller then sees kCorrupt with an empty
  // text.
  auto decoder = ContentDecoder::For(coding, cap);
  if (!decoder) {
    result.status = Status::kCorrupt;
    return result;
  }
  std::vector<char> out(take);
  std::size_t at = 0;
  // Output is drained before more input goes in: Take is repeated until it yields nothing, and
  // only then is the next piece Put. feed has to be at least 1, or `at` would never advance.
  for (;;) {
    std::size_t got = 0;
    result.status = decoder->Take(out.data(), out.size(), got);
    // A failure returns at once, so End and the byte count check are skipped. The text keeps what
    // earlier calls delivered, which lets callers check it against the cap.
    if (result.status != Status::kOk) return result;
    if (got > 0) {
      result.text.append(out.data(), got);
      continue;
    }
    // All input is in and the last Take gave nothing, so no decoded bytes are left behind when the
    // loop ends.
    if (at == body.size()) break;
    // The last piece may be shorter: 11 bytes fed by 3 go in as 3, 3, 3 and 2.
    const std::size_t n = std::min(feed, body.size() - at);
    decoder->Put(body.data() + at, n);
    at += n;
  }
  // Until End is called, a body that stops early looks the same as one still waiting for input, so
  // its verdict replaces the kOk of the last Take.
  result.status = decoder->End();
  EXPECT_EQ(decoder->DecodedBytes(), result.text.size());
  return result;
}

TEST(ContentCoding, NamesTheCodingOfAResponse) {
  struct Row {
    HeaderList headers;
    std::string coding;
  };
  // The expected names are in normal form: lower case, trimmed, x-gzip folded into gzip, identity
  // dropped, and repeated headers joined in order with ", ". An unknown coding keeps its name
  // instead of passing for an unencoded body.
  const std::vector<Row> rows = {
      {{}, ""},
      {{{"Content-Encoding", "identity"}}, ""},
      {{{"Content-Encoding", "GZIP"}}, "gzip"},
      {{{"content-encoding", " x-gzip "}}, "gzip"},
      {{{"Content-Encoding", "br"}}, "br"},
      {{{"Content-Encoding", "zstd"}}, "zstd"},
      {{{"Content-Encoding", "deflate, identity"}}, "deflate"},
      {{{"Content-Encoding", "gzip"}, {"Content-Encoding", "br"}}, "gzip, br"},
      {{{"Content-Encoding", "x-squash"}}, "x-squash"},
  };
  for (const auto& row : rows) {
    std::string text;
    for (const auto& [name, value] : row.headers) text += name + ": " + value + "; ";
    EXPECT_EQ(ContentCodingOf(row.headers), row.coding) << text;
  }
  for (const char* coding : {"", "gzip", "deflate", "br", "zstd"}) EXPECT_TRUE(CanDecode(coding)) << coding;
  // "identity" is refused because CanDecode expects the normal form, where an unencoded body is
  // the empty string. A stack such as "gzip, br" is refused although each part alone can be
  // decoded.
  for (const char* coding : {"compress", "x-squash", "gzip, br", "identity"})
    EXPECT_FALSE(CanDecode(coding)) << coding;
}

TEST(ContentCoding, AcceptEncodingDecidesWhatARequestTakes) {
  struct Row {
    const char* accept_encoding;  // nullptr: no header
    const char* coding;
    bool taken;
  };
  // A coding is taken when it is listed with a q above 0, so 0.001 is enough and 0.000 is not. A
  // named coding outranks "*" whatever the order. The unencoded form "" is taken unless
  // identity;q=0, or *;q=0 without identity, rules it out. A stack needs each of its codings
  // accepted.
  const std::vector<Row> rows = {
      {nullptr, "", true},
      {nullptr, "gzip", false},
      {"", "", true},
      {"", "gzip", false},
      {"gzip, deflate, br, zstd", "gzip", true},
      {"gzip, deflate, br, zstd", "zstd", true},
      {"gzip, deflate, br, zstd", "", true},
      {"gzip, deflate, br", "zstd", false},
      {"GZIP;q=0.5", "gzip", true},
      {"x-gzip", "gzip", true},
      {"gzip", "x-gzip", true},
      {"gzip;q=0", "gzip", false},
      {"gzip; q=0.000", "gzip", false},
      {"gzip;q=0.001", "gzip", true},
      {"*", "br", true},
      {"*;q=0", "br", false},
      {"br;q=1, *;q=0", "br", true},
      {"*, zstd;q=0", "zstd", false},
      {"identity;q=0", "", false},
      {"*;q=0", "", false},
      {"identity, *;q=0", "", true},
      {"gzip, br", "gzip, br", true},
      {"gzip", "gzip, br", false},
      {"gzip", "x-squash", false},
  };
  for (const auto& row : rows) {
    HeaderList request;
    // A missing header and an empty one are separate cases, so only nullptr leaves the header out.
    if (row.accept_encoding) request.emplace_back("Accept-Encoding", row.accept_encoding);
    EXPECT_EQ(AcceptsCoding(request, row.coding), row.taken)
        << "Accept-Encoding: " << (row.accept_encoding ? row.accept_encoding : "(none)") << ", coding \""
        << row.coding << "\"";
  }
}

TEST(ContentCoding, AStoredBodyIsServedAsItIsDecodedOrNotAtAll) {
  struct Row {
    const char* content_encoding;
    const char* accept_encoding;
    StoredForm form;
  };
  // A body goes out as stored if the request takes its coding, even one that cannot be decoded
  // here. Otherwise it is decoded if possible, and kNone is left for the rest. An unencoded body
  // has no other form, so it is served even against identity;q=0.
  const std::vector<Row> rows = {
      {"", "gzip", StoredForm::kAsStored},
      {"", "identity;q=0", StoredForm::kAsStored},
      {"gzip", "gzip, deflate, br, zstd", StoredForm::kAsStored},
      {"gzip", "identity", StoredForm::kDecoded},
      {"br", "gzip, deflate", StoredForm::kDecoded},
      {"zstd", "gzip, br, zstd", StoredForm::kAsStored},
      {"x-squash", "x-squash", StoredForm::kAsStored},
      {"x-squash", "gzip", StoredForm::kNone},
      {"gzip, br", "gzip", StoredForm::kNone},
  };
  for (const auto& row : rows) {
    HeaderList entry;
    if (*row.content_encoding) entry.emplace_back("Content-Encoding", row.content_encoding);
    EXPECT_EQ(FormFor(entry, {{"Accept-Encoding", row.accept_encoding}}), row.form)
        << row.content_encoding << " for " << row.accept_encoding;
  }
}

TEST(ContentCoding, EveryCodingDecodesWholeInAnyPieces) {
  const std::string text = Text(200000);
  struct Row {
    std::string coding;
    std::string body;
  };
  // In the raw deflate row, substr drops the 2-byte zlib header and the 4-byte checksum at the
  // end, hence size - 6. In the skippable frame the length 11 is explicit because the bytes
  // include zeros, and "abc" is a separate literal because its letters would otherwise be read as
  // part of the last \x escape.
  const std::vector<Row> rows = {
      {"gzip", EncodeBody("gzip", text)},
      {"deflate", EncodeBody("deflate", text)},
      // Raw deflate without the zlib wrapper, as some servers send "deflate".
      {"deflate", EncodeBody("deflate", text).substr(2, EncodeBody("deflate", text).size() - 6)},
      {"br", EncodeBody("br", text)},
      {"zstd", EncodeBody("zstd", text)},
      // Members and frames one after another.
      {"gzip", EncodeBody("gzip", text.substr(0, 1000)) + EncodeBody("gzip", text.substr(1000))},
      {"zstd", EncodeBody("zstd", text.substr(0, 1000)) + EncodeBody("zstd", text.substr(1000))},
      // A skippable frame (magic 0x184D2A5?, a length, that many bytes) before the data.
      {"zstd", std::string("\x5a\x2a\x4d\x18\x03\x00\x00\x00"
                           "abc",
                           11) +
                   EncodeBody("zstd", text)},
  };
  // Each pair is feed, then take. Single-byte feeding splits every header and trailer, single-byte
  // taking leaves output pending across many calls, and 1 << 20 exceeds the text, so it can pass
  // in one piece.
  const std::vector<std::pair<std::size_t, std::size_t>> pieces = {
      {1, 7}, {3, 4096}, {4096, 1}, {1 << 20, 1 << 20}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const auto& [feed, take] : pieces) {
      const DecodedBody decoded = DecodeInPieces(rows[i].coding, rows[i].body, kMaxDecodedBody, feed, take);
      EXPECT_EQ(Name(decoded.status), std::string("ok"))
          << "row " << i << " " << rows[i].coding << " feed " << feed;
      // EXPECT_TRUE on the comparison keeps a failure from printing both 200000-character strings.
      EXPECT_TRUE(decoded.text == text) << "row " << i << " " << rows[i].coding << " feed " << feed
                                        << " take " << take << ": " << decoded.text.size() << " bytes";
    }
  }
}

TEST(ContentCoding, CutLyingAndExplodingBodiesFail) {
  const std::string text = Text(50000);
  // Ten MiB of zeros compress to very little, yet decode to ten times the 1 MiB cap used below.
  const std::string zeros(10u << 20, '\0');
  struct Row {
    const char* what;
    std::string coding;
    std::string body;
    std::uint64_t cap;
    Status status;
  };
  const std::string gzip = EncodeBody("gzip", text);
  const std::string br = EncodeBody("br", text);
  const std::string zstd = EncodeBody("zstd", text);
  // The gzip trailer is 8 bytes, so cutting 4 leaves the compressed data whole and still has to
  // fail. The cap is inclusive: 1048576 bytes pass and 1048577 do not. A body of no bytes counts
  // as whole.
  const std::vector<Row> rows = {
      {"plain text said to be gzip", "gzip", text, kMaxDecodedBody, Status::kCorrupt},
      {"plain text said to be deflate", "deflate", text, kMaxDecodedBody, Status::kCorrupt},
      {"plain text said to be br", "br", text, kMaxDecodedBody, Status::kCorrupt},
      {"plain text said to be zstd", "zstd", text, kMaxDecodedBody, Status::kCorrupt},
      {"gzip said to be br", "br", gzip, kMaxDecodedBody, Status::kCorrupt},
      {"gzip cut short", "gzip", gzip.substr(0, gzip.size() / 2), kMaxDecodedBody, Status::kCorrupt},
      {"gzip without its trailer", "gzip", gzip.substr(0, gzip.size() - 4), kMaxDecodedBody,
       Status::kCorrupt},
      {"br cut short", "br", br.substr(0, br.size() - 1), kMaxDecodedBody, Status::kCorrupt},
      {"zstd cut short", "zstd", zstd.substr(0, zstd.size() - 1), kMaxDecodedBody, Status::kCorrupt},
      {"gzip with bytes after it", "gzip", gzip + "junk", kMaxDecodedBody, Status::kCorrupt},
      {"br with bytes after it", "br", br + "junk", kMaxDecodedBody, Status::kCorrupt},
      {"zstd with bytes after it", "zstd", zstd + "junk", kMaxDecodedBody, Status::kCorrupt},
      {"a gzip bomb", "gzip", EncodeBody("gzip", zeros), 1u << 20, Status::kTooLarge},
      {"a br bomb", "br", EncodeBody("br", zeros), 1u << 20, Status::kTooLarge},
      {"a zstd bomb", "zstd", EncodeBody("zstd", zeros), 1u << 20, Status::kTooLarge},
      {"exactly the cap", "gzip", EncodeBody("gzip", zeros.substr(0, 1u << 20)), 1u << 20, Status::kOk},
      {"one byte past the cap", "gzip", EncodeBody("gzip", zeros.substr(0, (1u << 20) + 1)), 1u << 20,
       Status::kTooLarge},
      {"an empty body", "gzip", "", kMaxDecodedBody, Status::kOk},
  };
  for (const auto& row : rows) {
    const DecodedBody decoded = DecodeInPieces(row.coding, row.body, row.cap, 4096, 4096);
    EXPECT_EQ(Name(decoded.status), std::string(Name(row.status))) << row.what;
    // Never much more than the cap is made, however far the body would go.
    EXPECT_LE(decoded.text.size(), row.cap) << row.what;
  }
  // The library's pre-1.0 zstd formats are no content coding: this v0.6
  // frame decoded when it came in one piece and failed byte by byte.
  const std::string legacy("\x26\xb5\x2f\xfd\x99\x6a\xa9\xe4\x2a\x89", 10);
  for (const std::size_t feed : {std::size_t{1}, std::size_t{3}, legacy.size()}) {
    EXPECT_EQ(Name(DecodeInPieces("zstd", legacy, kMaxDecodedBody, feed, 68).status), std::string("corrupt"))
        << "pre-1.0 zstd, feed " << feed;
    // A good frame in front must not let the old format through, so the format has to be checked
    // at the start of each frame.
    EXPECT_EQ(Name(DecodeInPieces("zstd", zstd + legacy, kMaxDecodedBody, feed, 68).status),
              std::string("corrupt"))
        << "pre-1.0 zstd after a frame, feed " << feed;
  }
  // The whole-body helper agrees and says why.
  auto decoder = ContentDecoder::For("gzip", 1000);
  decoder->Put(gzip.data(), gzip.size());
  char out[4096];
  std::size_t got = 0;
  // The buffer holds 4096 bytes, more than the cap of 1000, so a single Take is enough to run into
  // the limit.
  EXPECT_EQ(decoder->Take(out, sizeof out, got), Status::kTooLarge);
  EXPECT_EQ(decoder->Failure(), "decodes past 1000 bytes");
  EXPECT_EQ(DecodeWhole("gzip", text, kMaxDecodedBody).status, Status::kCorrupt);
  EXPECT_EQ(DecodeWhole("zstd", zstd, kMaxDecodedBody).text, text);
}

TEST(ContentCoding, TheCapIsSixtyFourTimesTheLimitAndAtMostSixtyFourMegabytes) {
  EXPECT_EQ(DecodedCapFor(100000), 6400000u);
  EXPECT_EQ(DecodedCapFor(1), 64u);
  EXPECT_EQ(DecodedCapFor(1u << 20), kMaxDecodedBody);
  // Multiplying 2^62 by 64 would wrap to 0 in 64 bits, so the result has to be bounded without
  // relying on that product.
  EXPECT_EQ(DecodedCapFor(std::uint64_t{1} << 62), kMaxDecodedBody);
  // A limit of 0 gives the full maximum, not a cap of 0 bytes.
  EXPECT_EQ(DecodedCapFor(0), kMaxDecodedBody);
  EXPECT_EQ(kMaxDecodedBody, 64u << 20);
}

}  // namespace
}  // namespace velonix
