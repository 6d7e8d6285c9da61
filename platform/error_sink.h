// The program's error box, as the core sees it.
//
// Every procedure guards its body with one handler: on an unexpected error it
// reports "Error '" + description + "' in " + label + " function" under the
// title "Error .." and returns its default result. The core hands the text to
// an ErrorSink; the GUI shows it as a modal box (a worker thread waits until the
// user closes it, never while holding the engine lock), tests capture it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mutex.h"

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

// Error boxes raised on this thread while it is inside a worker slot's wrapper
// (and so holds the engine lock) are held back and shown once the lock is left,
// since a box may wait for the user. ReportErrorTo asks this first: true when
// `text` was held back.
bool DeferErrorBox(const std::string& text);

// While one lives, the boxes of this thread are held back in it (DeferErrorBox);
// the wrapper takes them once it has left the lock. Nests.
class DeferredErrorBoxes final : public ErrorSink {
 public:
  DeferredErrorBoxes();
  ~DeferredErrorBoxes() override;
  DeferredErrorBoxes(const DeferredErrorBoxes&) = delete;
  DeferredErrorBoxes& operator=(const DeferredErrorBoxes&) = delete;

  void ShowError(const std::string& text) override { texts_.push_back(text); }
  std::vector<std::string> Take() { return std::move(texts_); }

 private:
  DeferredErrorBoxes* previous_;
  std::vector<std::string> texts_;
};

// Collects the texts instead of showing them; for tests and for start-up
// before any window exists.
class CapturingErrorSink final : public ErrorSink {
 public:
  void ShowError(const std::string& text) override;
  std::vector<std::string> Texts() const;
  void Clear();

 private:
  mutable Mutex mutex_;
  std::vector<std::string> texts_ GUARDED_BY(mutex_);
};

}  // namespace velonix
