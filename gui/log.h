// The program's standard error: every line carries the local time and a
// level, "2026-12-03 14:05:09.123 warning velonix: ...".
//
// StartStampedStderr() makes it so for the whole process: the C stream
// stderr, std::cerr and Qt's messages all go through here, so a line written
// by any layer (fprintf(stderr, ...) included) is stamped; such lines count
// as warnings. Log() writes at a level of its own choosing. Errors, warnings
// and notices are always written; info lines only with --verbose.
// Thread-safe; a line is written whole, with one write.
//
// Nothing secret is ever logged: no key, cookie, credential or
// Proxy-Authorization. Callers pass what a user may read, and every line is
// run through RedactSecrets as well, whoever wrote it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velonix {

enum class LogLevel { kError, kWarning, kNotice, kInfo };

// "error", "warning", "notice", "info".
std::string_view LogLevelName(LogLevel level);

// Stamps standard error from now on; verbose: info lines too. Call once,
// first thing in main.
void StartStampedStderr(bool verbose);

// Whether info lines are written.
[[nodiscard]] bool LogVerbose();
void SetLogVerbose(bool verbose);

// Writes text at level, "velonix: " before its first line; each line of a
// text of several is stamped.
void Log(LogLevel level, std::string_view text);

// Writes out what was left without its newline; before the process ends.
void FlushLog();

// The line with the secrets it might carry blotted out: the user and
// password of an address (scheme://user:pass@host becomes scheme://***@host)
// and the value of an Authorization, Proxy-Authorization, Cookie or
// Set-Cookie header.
std::string RedactSecrets(std::string_view line);

// One stamped line (without its newline), in local time, its secrets
// redacted.
std::string StampedLine(std::chrono::system_clock::time_point when, LogLevel level, std::string_view line);

}  // namespace velonix
