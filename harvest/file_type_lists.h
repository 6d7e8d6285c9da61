// FileTypeLists: the two lists of file-name endings that decide which links
// are worth loading (CacheableFileTypes) and which are read as text for their
// references (TextFileTypes).
//
// Threads: set on the main thread at start-up, before any worker runs; read
// afterwards by the main thread and by the workers' wrappers.
#pragma once

#include <string>
#include <vector>

#include "platform/error_sink.h"

namespace velonix {

class FileTypeLists {
 public:
  // errors: the owner's sink, read at each report (null: dropped).
  explicit FileTypeLists(ErrorSink* const& errors) : errors_(errors) {}

  std::vector<std::string> CacheableFileTypes;
  std::vector<std::string> TextFileTypes;

  long ExecPerserString(std::vector<std::string>& list, const std::string& text, char separator);
  bool SetCacheableFile(const std::string& text);
  bool SetTextFile(const std::string& text);
  bool IsCacheableFile(const std::string& url);
  bool IsTextFile(const std::string& url);

 private:
  void ReportError(std::string_view label) { ReportErrorTo(errors_, label); }

  ErrorSink* const& errors_;
};

}  // namespace velonix
