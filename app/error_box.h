// The program's error box.
//
// Every procedure guards its body with one handler: on an unexpected error it
// reports "Error '" + description + "' in " + label + " function" under the
// title "Error .." and returns its default result. The core hands the text to
// an ErrorSink; the GUI shows it as a modal box (a worker thread waits until the
// user closes it, never while holding the engine lock), tests capture it.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velonix {

inline constexpr std::string_view kErrorBoxTitle = "Error ..";

// "Error '" + description + "' in " + label + " function".
std::string ErrorMessage(std::string_view description, std::string_view label);

// The description of the exception being handled (inside a catch block).
std::string CurrentErrorDescription();

class ErrorSink;

// Reports the exception being handled as "Error '...' in <label> function" to
// errors (nothing when null). On a worker inside a wrapper, which holds the
// engine lock, the box is held back until the lock is left.
void ReportErrorTo(ErrorSink* errors, std::string_view label);

// Shows error boxes. Thread-safe: workers call it too.
class ErrorSink {
 public:
  virtual ~ErrorSink() = default;
  // Shows `text` with the error icon, an OK button only and the title "Error ..";
  // returns when the user has closed it.
  virtual void ShowError(const std::string& text) = 0;
};

// Collects the texts instead of showing them; for tests and for start-up
// before any window exists.
class CapturingErrorSink final : public ErrorSink {
 public:
  void ShowError(const std::string& text) override;
  std::vector<std::string> Texts() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace velonix
