/*
 * Turns the exception being handled into the text of an error box and routes it. The box goes to
 * the thread's innermost DeferredErrorBoxes if one lives, otherwise to the sink given. The
 * thread-local pointer and previous_ form a stack, so these objects must be destroyed on their own
 * thread, in reverse order of creation.
 */
#include "platform/error_sink.h"

namespace velonix {

namespace {

// The boxes held back while this thread is inside a wrapper.
thread_local DeferredErrorBoxes* t_deferred_boxes = nullptr;

}  // namespace

DeferredErrorBoxes::DeferredErrorBoxes() : previous_(t_deferred_boxes) { t_deferred_boxes = this; }

DeferredErrorBoxes::~DeferredErrorBoxes() { t_deferred_boxes = previous_; }

bool DeferErrorBox(const std::string& text) {
  if (t_deferred_boxes == nullptr) return false;
  t_deferred_boxes->ShowError(text);
  return true;
}

std::string ErrorMessage(std::string_view description, std::string_view label) {
  std::string text = "Error '";
  text += description;
  text += "' in ";
  text += label;
  text += " function";
  return text;
}

std::string CurrentErrorDescription() {
  try {
    // Rethrown only to sort it by type; with no exception being handled this would end the
    // program.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

void ReportErrorTo(ErrorSink* errors, std::string_view label) {
  const std::string text = ErrorMessage(CurrentErrorDescription(), label);
  if (DeferErrorBox(text)) return;
  if (errors) errors->ShowError(text);
}

void CapturingErrorSink::ShowError(const std::string& text) {
  MutexLock lock(mutex_);
  texts_.push_back(text);
}

std::vector<std::string> CapturingErrorSink::Texts() const {
  MutexLock lock(mutex_);
  return texts_;
}

void CapturingErrorSink::Clear() {
  MutexLock lock(mutex_);
  texts_.clear();
}

}  // namespace velonix
