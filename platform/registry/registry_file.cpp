#include "platform/registry/registry_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

namespace velonix {

namespace {

using nlohmann::json;

constexpr const char* kHiveName = "HKEY_CURRENT_USER";
// Far beyond any registry Velonix writes; a larger file is not ours.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

class Damaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool ValidUtf8(const std::vector<std::uint8_t>& bytes, std::size_t end) {
  std::size_t i = 0;
  while (i < end) {
    const std::uint8_t c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000;
    } else {
      return false;
    }
    if (i + extra >= end) return false;
    std::uint32_t cp = c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (bytes[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::uint8_t> FromHex(const std::string& text) {
  if (text.size() % 2 != 0) throw Damaged("odd number of hex digits");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) throw Damaged("not a hex digit in \"hex\"");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

json ValueToJson(const MemoryRegistry::Value& value) {
  json out = json::object();
  out["type"] = value.type;
  const auto& data = value.data;
  if (value.type == REG_DWORD && data.size() == 4) {
    out["dword"] = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                   static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  } else if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) && !data.empty() && data.back() == 0 &&
             std::find(data.begin(), data.end() - 1, 0) == data.end() - 1 &&
             ValidUtf8(data, data.size() - 1)) {
    out["sz"] = std::string(data.begin(), data.end() - 1);
  } else {
    out["hex"] = ToHex(data);
  }
  return out;
}

MemoryRegistry::Value ValueFromJson(const std::string& name, const json& in) {
  if (!in.is_object()) throw Damaged("value \"" + name + "\" is not an object");
  const auto type = in.find("type");
  if (type == in.end() || !type->is_number_unsigned() || type->get<std::uint64_t>() > 0xFFFFFFFFu) {
    throw Damaged("value \"" + name + "\" has no valid \"type\"");
  }
  MemoryRegistry::Value value;
  value.name = name;
  value.type = type->get<std::uint32_t>();
  const int forms = static_cast<int>(in.contains("dword")) + static_cast<int>(in.contains("sz")) +
                    static_cast<int>(in.contains("hex"));
  if (forms != 1) throw Damaged("value \"" + name + "\" needs exactly one of \"dword\", \"sz\", \"hex\"");
  if (const auto d = in.find("dword"); d != in.end()) {
    if (!d->is_number_unsigned() || d->get<std::uint64_t>() > 0xFFFFFFFFu) {
      throw Damaged("value \"" + name + "\" has a \"dword\" that is not a 32-bit number");
    }
    const auto n = d->get<std::uint32_t>();
    value.data = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  } else if (const auto s = in.find("sz"); s != in.end()) {
    if (!s->is_string()) throw Damaged("value \"" + name + "\" has an \"sz\" that is not a string");
    const auto& text = s->get_ref<const std::string&>();
    value.data.assign(text.begin(), text.end());
    value.data.push_back(0);
  } else {
    const auto& h = in["hex"];
    if (!h.is_string()) throw Damaged("value \"" + name + "\" has a \"hex\" that is not a string");
    value.data = FromHex(h.get<std::string>());
  }
  if (value.data.size() > kMaxRegistryValueSize) throw Damaged("value \"" + name + "\" is too large");
  return value;
}

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

std::filesystem::path RegistryFile::DefaultPath() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
      const passwd* pw = getpwuid(getuid());
      home = pw != nullptr ? pw->pw_dir : "/tmp";
    }
    base = std::filesystem::path(home) / ".config";
  }
  return base / "Velonix" / "registry.json";
}

RegistryFile::RegistryFile(std::filesystem::path file) : file_(std::move(file)) {
  MutexLock lock(mutex_);
  Load(tree_);
}

RegistryFile::Identity RegistryFile::Stat() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return Identity{};
  return Identity{true, static_cast<std::uintmax_t>(st.st_ino), static_cast<std::uintmax_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void RegistryFile::Refresh(Tree& tree) {
  if (Stat() == seen_) return;
  Load(tree);
}

void RegistryFile::Load(Tree& tree) {
  tree.clear();
  stuck_damaged_ = false;
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      std::cerr << "velonix: cannot read the registry file " << file_ << ": " << ErrnoText()
                << "; going on without its values\n";
    }
    seen_ = Stat();
    // A file that exists but cannot be read is not replaced by a write.
    stuck_damaged_ = seen_.exists;
    return;
  }
  // The identity of what is read, taken from the open file itself, so that a
  // rename over it meanwhile is noticed at the next call.
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0) {
    std::cerr << "velonix: cannot read the registry file " << file_ << ": " << ErrnoText()
              << "; going on without its values\n";
    ::close(fd);
    seen_ = Stat();
    stuck_damaged_ = true;
    return;
  }
  const bool read_ok = st.st_size <= kMaxFileSize;
  if (read_ok) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    text.resize(done);
  }
  ::close(fd);
  seen_ = Identity{true, static_cast<std::uintmax_t>(st.st_ino), static_cast<std::uintmax_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  if (!read_ok) {
    SetAside("larger than any registry file Velonix writes");
    return;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;  // empty: nothing to keep
  try {
    const json root = json::parse(text);
    if (!root.is_object()) throw Damaged("the top level is not an object");
    const auto hive = root.find(kHiveName);
    if (hive == root.end()) return;
    if (!hive->is_object()) throw Damaged(std::string(kHiveName) + " is not an object");
    Tree loaded;
    for (const auto& [path, values] : hive->items()) {
      if (!values.is_object()) throw Damaged("key \"" + path + "\" is not an object");
      const std::string normal = NormalizePath(path);
      AddKey(loaded, normal);
      Key& key = loaded[Fold(normal)];
      for (const auto& [name, value] : values.items()) key.values[Fold(name)] = ValueFromJson(name, value);
    }
    tree = std::move(loaded);
  } catch (const std::exception& e) {
    tree.clear();
    SetAside(e.what());
  }
}

void RegistryFile::SetAside(const std::string& why) {
  std::filesystem::path bad = file_;
  bad += ".bad";
  for (int n = 1; n < 100 && std::filesystem::exists(bad); ++n) {
    bad = file_;
    bad += "." + std::to_string(n) + ".bad";
  }
  if (std::rename(file_.c_str(), bad.c_str()) == 0) {
    std::cerr << "velonix: the registry file " << file_ << " is damaged (" << why << "); it was moved to "
              << bad << " and Velonix goes on with an empty registry\n";
    seen_ = Stat();
  } else {
    // It stays where it is and is never overwritten: its values are kept for
    // whoever repairs it.
    std::cerr << "velonix: the registry file " << file_ << " is damaged (" << why
              << ") and could not be moved aside: " << ErrnoText()
              << "; Velonix goes on with an empty registry and will not write it\n";
    stuck_damaged_ = true;
  }
}

bool RegistryFile::Persist(const Tree& tree) {
  if (stuck_damaged_) return false;
  json hive = json::object();
  for (const auto& [folded, key] : tree) {
    if (key.values.empty()) continue;
    json values = json::object();
    for (const auto& [folded_name, value] : key.values) values[value.name] = ValueToJson(value);
    hive[key.path] = std::move(values);
  }
  json root = json::object();
  root[kHiveName] = std::move(hive);
  // Names that are not UTF-8 are written with replacement characters rather
  // than failing the write.
  const std::string text = root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";

  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = file_;
  temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "velonix: cannot write the registry file " << file_ << ": " << ErrnoText() << "\n";
    return false;
  }
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), file_.c_str()) != 0) ok = false;
  if (!ok) {
    std::cerr << "velonix: cannot write the registry file " << file_ << ": " << ErrnoText() << "\n";
    ::unlink(temp.c_str());
    return false;
  }
  seen_ = Stat();
  return true;
}

}  // namespace velonix
