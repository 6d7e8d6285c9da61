// The store's entry reader on damaged files: the fuzz bytes become the entry
// file of one URL in a private temporary store folder, which is then opened,
// read, rewritten and removed. Input: one byte of repairs (bit 0: the header
// checksum, bit 1: the body length, bit 2: the trailer, so that the fuzzer
// reaches the header fields past the checks), then the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/store/cache_store.h"

using velonix::fuzz::Input;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUrl = "http://example.test/a.html";

struct Fixture {
  fs::path folder;
  fs::path entry;  // the file the store keeps kUrl in
  std::unique_ptr<velonix::CacheStore> store;

  Fixture() {
    char pattern[] = "/tmp/velonix-fuzz-store-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    FUZZ_CHECK(made != nullptr);
    folder = made;
    store = std::make_unique<velonix::CacheStore>(folder);
    velonix::CacheEntryInfo info;
    info.url = kUrl;
    info.status = 200;
    auto writer = store->Begin(info);
    FUZZ_CHECK(writer && writer->Commit());
    for (const auto& item : fs::directory_iterator(folder)) entry = item.path();
    FUZZ_CHECK(!entry.empty());
    std::atexit([] { Get().Clean(); });
  }
  void Clean() {
    store.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }
};

std::uint64_t Fnv1a(const char* data, std::size_t n) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = 0; i < n; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

void Put(std::string& file, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    file[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t Get(const std::string& file, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(file[at + static_cast<std::size_t>(i)]))
         << (8 * i);
  return v;
}

// Makes the sizes, checksum and trailer agree where asked, as a real writer would.
void Repair(std::string& file, std::uint8_t repairs) {
  constexpr std::size_t kPreamble = 20;
  if (file.size() < kPreamble + 16) return;
  const std::uint64_t header = Get(file, 8, 4);
  if (header > file.size() - kPreamble - 16) return;
  const std::size_t body_at = kPreamble + header + 8;
  if (repairs & 1) Put(file, 12, Fnv1a(file.data() + kPreamble, header), 8);
  if (repairs & 2) Put(file, kPreamble + header, file.size() - body_at - 8, 8);
  if (repairs & 4) file.replace(file.size() - 8, 8, "VLXEND01");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = Fixture::Get();
  Input in(data, size);
  const std::uint8_t repairs = in.Byte();
  std::string file = in.Rest();
  Repair(file, repairs);
  {
    std::ofstream out(f.entry, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    FUZZ_CHECK(out.good());
  }

  auto reader = f.store->Open(kUrl);
  if (!reader) {
    // Damaged files are gone; a sound one of another URL stays, unharmed.
    FUZZ_CHECK(!f.store->Contains(kUrl));
    return 0;
  }
  const velonix::CacheEntryInfo info = reader->info();
  FUZZ_CHECK(info.url == kUrl);
  FUZZ_CHECK(info.status >= 0 && info.status <= 999);
  for (std::int64_t t : {info.request_time, info.response_time, info.validated_time})
    FUZZ_CHECK(t >= 0 && t <= velonix::kLatestEntryTime);
  FUZZ_CHECK(info.body_size <= file.size());
  std::string body;
  char buffer[257];
  while (std::size_t n = reader->Read(buffer, sizeof buffer)) body.append(buffer, n);
  FUZZ_CHECK(body.size() == info.body_size);
  FUZZ_CHECK(file.find(body) != std::string::npos);
  reader.reset();

  // A rewrite keeps the body and the other fields, and the entry still reads back.
  FUZZ_CHECK(f.store->UpdateHeaders(kUrl, {{"X-Fuzz", "1"}}, 1000));
  auto again = f.store->Open(kUrl);
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(again->info().status == info.status && again->info().vary_request == info.vary_request);
  FUZZ_CHECK(again->info().request_time == info.request_time && again->info().validated_time == 1000);
  std::string body_again;
  while (std::size_t n = again->Read(buffer, sizeof buffer)) body_again.append(buffer, n);
  FUZZ_CHECK(body_again == body);
  again.reset();
  FUZZ_CHECK(f.store->Remove(kUrl));
  FUZZ_CHECK(!f.store->Contains(kUrl));
  return 0;
}
