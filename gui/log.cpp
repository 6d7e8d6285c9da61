#include "gui/log.h"

#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace velonix {

namespace {

std::atomic<bool> g_verbose{false};
std::mutex g_mutex;     // one line at a time; guards g_pending
std::string g_pending;  // what the stream got of a line whose newline is still to come

void WriteAll(const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write: nothing else to do
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Caller holds g_mutex.
void EmitLine(LogLevel level, std::string_view line) {
  std::string out = StampedLine(std::chrono::system_clock::now(), level, line);
  out += '\n';
  WriteAll(out);
}

// Caller holds g_mutex.
void EmitText(LogLevel level, std::string_view first_prefix, std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  bool first = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    EmitLine(level, first ? std::string(first_prefix) + std::string(line) : std::string(line));
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// The write function of the stream that replaces stderr: whole lines are
// stamped as warnings, the rest waits for its newline.
ssize_t StreamWrite(void*, const char* buffer, std::size_t size) {
  std::lock_guard lock(g_mutex);
  g_pending.append(buffer, size);
  std::size_t start = 0;
  for (std::size_t end; (end = g_pending.find('\n', start)) != std::string::npos; start = end + 1)
    EmitLine(LogLevel::kWarning, std::string_view(g_pending).substr(start, end - start));
  g_pending.erase(0, start);
  return static_cast<ssize_t>(size);
}

// std::cerr and std::clog write through the stamping stream too.
class StampingBuffer final : public std::streambuf {
 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    const char ch = static_cast<char>(c);
    std::fwrite(&ch, 1, 1, stderr);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), stderr));
  }
  int sync() override { return std::fflush(stderr); }
};

void QtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  LogLevel level = LogLevel::kWarning;
  switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
      level = LogLevel::kInfo;
      break;
    case QtWarningMsg:
      level = LogLevel::kWarning;
      break;
    case QtCriticalMsg:
    case QtFatalMsg:
      level = LogLevel::kError;
      break;
  }
  if (level == LogLevel::kInfo && !LogVerbose()) return;
  const std::string text = message.toStdString();
  std::lock_guard lock(g_mutex);
  EmitText(level, "velonix: qt: ", text);
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kNotice:
      return "notice";
    case LogLevel::kInfo:
      return "info";
  }
  return "info";
}

std::string RedactSecrets(std::string_view line) {
  std::string out(line);
  // user:pass@ after a scheme, up to where the authority ends.
  for (std::size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) {
    const std::size_t start = at + 3;
    const std::size_t end = out.find_first_of("/?# \t\"'<>", start);
    const std::size_t authority_end = end == std::string::npos ? out.size() : end;
    const std::size_t user_end = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (user_end != std::string::npos && user_end >= start && user_end < authority_end)
      out.replace(start, user_end - start, "***");
  }
  // Header values, to the end of the line.
  std::string lower = out;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const std::string_view name : {"proxy-authorization:", "authorization:", "set-cookie:", "cookie:"}) {
    const std::size_t found = lower.find(name);
    if (found == std::string::npos) continue;
    const std::size_t value = found + name.size();
    out.replace(value, out.size() - value, " ***");
    lower.replace(value, lower.size() - value, " ***");
  }
  return out;
}

std::string StampedLine(std::chrono::system_clock::time_point when, LogLevel level, std::string_view line) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char date[32];
  const std::size_t length = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
  std::string out(date, length);
  out += fraction;
  out += ' ';
  out += LogLevelName(level);
  out += ' ';
  out += RedactSecrets(line);
  return out;
}

bool LogVerbose() { return g_verbose.load(); }

void SetLogVerbose(bool verbose) { g_verbose.store(verbose); }

void Log(LogLevel level, std::string_view text) {
  if (level == LogLevel::kInfo && !LogVerbose()) return;
  std::lock_guard lock(g_mutex);
  EmitText(level, "velonix: ", text);
}

void FlushLog() {
  std::fflush(stderr);
  std::lock_guard lock(g_mutex);
  if (g_pending.empty()) return;
  EmitLine(LogLevel::kWarning, g_pending);
  g_pending.clear();
}

void StartStampedStderr(bool verbose) {
  SetLogVerbose(verbose);
  static bool started = false;
  if (started) return;
  cookie_io_functions_t io{};
  io.write = StreamWrite;
  FILE* stamping = ::fopencookie(nullptr, "w", io);
  if (stamping == nullptr) return;  // plain lines then, rather than none
  // Unbuffered: each fprintf reaches the stream in one piece, at once.
  std::setvbuf(stamping, nullptr, _IONBF, 0);
  std::fflush(stderr);
  stderr = stamping;
  // Never destroyed: the streams flush into it when the runtime ends them,
  // after every static of this file is gone.
  static StampingBuffer* const buffer = new StampingBuffer;
  std::cerr.rdbuf(buffer);
  std::clog.rdbuf(buffer);
  qInstallMessageHandler(QtMessage);
  started = true;
}

}  // namespace velonix
