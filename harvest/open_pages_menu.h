// OpenPagesMenu: the hidden "&Url" menu of the open pages (FileUrlIndex 0..9),
// filled by the watch pass, and the window it brings to the front.
//
// Threads: main thread only.
#pragma once

#include <string>

#include "platform/browser.h"
#include "platform/error_sink.h"
#include "platform/views.h"

namespace velonix {

inline constexpr int kUrlMenuEntries = 10;

class OpenPagesMenu {
 public:
  // The wiring is the owner's: each pointer is read when it is used.
  OpenPagesMenu(UrlMenu* const& menu, BrowserWindows* const& windows, ErrorSink* const& errors)
      : menu_(menu), windows_(windows), errors_(errors) {}

  // The entry clicked, activated on the next tick; -1 when none.
  int PendingUrlIndex = -1;

  void ClearUrlMenu();
  // Fill step of the watch pass; false when a window could not be read.
  bool FillUrlMenu();
  void FileUrlIndex_Click(int index);
  bool ActivateUrlWindow(int index);
  void SetWindowPosition(const std::string& handle, const std::string& insert_after);
  bool DisplayFileUrl();
  bool CheckFileUrl();

 private:
  void ReportError(std::string_view label) { ReportErrorTo(errors_, label); }

  UrlMenu* const& menu_;
  BrowserWindows* const& windows_;
  ErrorSink* const& errors_;
};

}  // namespace velonix
