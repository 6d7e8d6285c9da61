#include "harvest/open_pages_menu.h"

#include "url/url_helpers.h"

namespace velonix {

namespace {

constexpr std::size_t kCaptionLength = 60;

bool IsWebAddress(const std::string& url) { return url.compare(0, 4, "http") == 0; }

// Cut first, then trimmed: a long title loses its tail before its spaces.
std::string MenuCaption(const std::string& text) { return TrimSpaces(text.substr(0, kCaptionLength)); }

}  // namespace

void OpenPagesMenu::ClearUrlMenu() {
  if (!menu_) return;
  // A failing entry is skipped; the others are still cleared.
  for (int i = 0; i < kUrlMenuEntries; ++i) {
    try {
      menu_->SetCaption(i, std::string());
      if (i > 0) menu_->SetVisible(i, false);
    } catch (...) {
    }
  }
}

bool OpenPagesMenu::FillUrlMenu() {
  try {
    if (!windows_) return false;
    const long count = windows_->Count();
    int entry = -1;  // -1 until the first web window clears the menu
    for (long i = 0; i < count; ++i) {
      const auto window = windows_->Item(i);
      if (!window) return false;
      if (!IsWebAddress(window->LocationURL())) continue;
      if (entry < 0) {
        ClearUrlMenu();
        entry = 0;
      }
      // The menu has ten entries: further windows are left out of it, but the
      // pass goes on, so many open tabs do not stop prefetching.
      if (entry >= kUrlMenuEntries) break;
      const std::string caption = MenuCaption(window->LocationName());
      if (menu_) {
        menu_->SetCaption(entry, caption);
        menu_->SetVisible(entry, true);
      }
      ++entry;
    }
    return true;
  } catch (...) {
    return false;
  }
}

void OpenPagesMenu::FileUrlIndex_Click(int index) {
  try {
    PendingUrlIndex = index;
  } catch (...) {
  }
}

bool OpenPagesMenu::ActivateUrlWindow(int index) {
  try {
    if (!menu_ || !windows_) return false;
    const std::string caption = menu_->Caption(index);
    const long count = windows_->Count();
    for (long i = 0; i < count; ++i) {
      const auto window = windows_->Item(i);
      if (!window) return false;
      const std::string url = window->LocationURL();
      if (!IsWebAddress(url)) continue;
      if (caption == MenuCaption(window->LocationName()) || caption == MenuCaption(url)) {
        SetWindowPosition(window->ParentHwnd(), "0");
        break;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

void OpenPagesMenu::SetWindowPosition(const std::string& handle, const std::string& /*insert_after*/) {
  // Always to the top of the stack (HWND_TOP), neither moved nor resized.
  try {
    if (windows_) windows_->SetWindowPosition(handle);
  } catch (...) {
    ReportError("set window position");
  }
}

bool OpenPagesMenu::DisplayFileUrl() {
  try {
    if (!menu_) return true;
    for (int i = 0; i < kUrlMenuEntries; ++i) {
      if (!menu_->Caption(i).empty()) {
        menu_->PopUpAtMouse();
        break;
      }
    }
  } catch (...) {
    ReportError("DisplayFileUrl");
  }
  return true;
}

bool OpenPagesMenu::CheckFileUrl() {
  try {
    if (!menu_) return false;
    for (int i = 0; i < kUrlMenuEntries; ++i) {
      if (!menu_->Caption(i).empty()) return true;
    }
    return false;
  } catch (...) {
    ReportError("CheckFileUrl");
    return false;
  }
}

}  // namespace velonix
