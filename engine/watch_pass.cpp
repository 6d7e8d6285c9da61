#include <cstdio>

#include "engine/velonix_module.h"
#include "harvest/trim_url_query.h"

namespace velonix {

namespace {

bool IsWebAddress(const std::string& url) { return url.compare(0, 4, "http") == 0; }

}  // namespace

bool VelonixModule::OnTimerCache() {
  try {
    if (!TakePageSnapshot(PageSnapshot)) return true;
    // Same pages in another order count as a change.
    if (PageSnapshot == PrevPageSnapshot) return true;
    TickAccumulators[0] = 5000;
    if (!StopPageIEThread()) return true;
    // Until the rebuild succeeds PrevPageSnapshot keeps the old pages, so the
    // next pass sees the change again and retries.
    if (!BuildLinkQueue()) return true;
    PrevPageSnapshot = PageSnapshot;
    return true;
  } catch (...) {
    ReportError("OnTimerCache");
    return false;
  }
}

std::string VelonixModule::WindowKey(BrowserWindow& window) {
  try {
    return window.ParentHwnd();
  } catch (...) {
    return std::string();
  }
}

bool VelonixModule::TakePageSnapshot(StringList& snapshot) {
  try {
    if (!ShellWindowsObject) return false;
    if (!OpenPages.FillUrlMenu()) return false;
    snapshot.Reset();
    SkippedWindows.clear();
    // A window that cannot be read is left out whole, so that the others
    // still count; a collection that changed under the walk fails the pass.
    const auto insert_readable = [&](BrowserWindow& window) {
      StringList pages;
      if (!InsertWindowPages(window, pages)) {
        SkippedWindows.insert(WindowKey(window));
        NoteUnreadableWindow(window);
        return;
      }
      LoggedUnreadableWindows.erase(WindowKey(window));
      for (const std::string& page : pages.entries())
        if (!page.empty()) InsertItem(snapshot, page);
    };
    long windows = 0;
    const long count = ShellWindowsObject->Count();
    for (long i = 0; i < count; ++i) {
      const auto window = ShellWindowsObject->Item(i);
      if (!window) return false;
      if (!IsWebAddress(window->LocationURL())) continue;
      insert_readable(*window);
      ++windows;
    }
    // The Help tab's browser adds pages but no menu entry, and does not count
    // as a window.
    if (EmbeddedBrowser && IsWebAddress(EmbeddedBrowser->LocationURL())) insert_readable(*EmbeddedBrowser);
    if (windows == 0) OpenPages.ClearUrlMenu();
    return true;
  } catch (...) {
    return false;
  }
}

bool VelonixModule::InsertWindowPages(BrowserWindow& window, StringList& snapshot) {
  try {
    if (!IsWebAddress(window.LocationURL())) return true;
    const auto document = window.Document();
    if (!document) {
      WindowReadError = "no document";
      return false;
    }
    const auto eligible = [&] {
      return (!Settings.StartOnPageCompleted.load() || !window.Busy()) && !document->url().empty();
    };
    if (eligible()) InsertItem(snapshot, TrimUrlQuery(document->url()));
    const long frames = document->FramesLength();
    for (long f = 0; f < frames; ++f) {
      if (!eligible()) continue;
      const auto frame = document->FrameDocument(f);
      if (!frame) {
        WindowReadError = "no frame document";
        return false;
      }
      InsertItem(snapshot, TrimUrlQuery(frame->url()));
    }
    return true;
  } catch (...) {
    WindowReadError = CurrentErrorDescription();
    return false;
  }
}

void VelonixModule::NoteUnreadableWindow(BrowserWindow& window) {
  try {
    if (!LoggedUnreadableWindows.insert(WindowKey(window)).second) return;
    std::string url;
    try {
      url = TrimUrlQuery(window.LocationURL());
    } catch (...) {
    }
    const std::string line =
        "velonix: leaving out the window at " + url + " until it can be read: " + WindowReadError;
    if (LogLine) {
      LogLine(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  } catch (...) {
    ReportError("NoteUnreadableWindow");
  }
}

bool VelonixModule::ExistItem(const StringList& list, const std::string& value) {
  try {
    return list.Exists(value);
  } catch (...) {
    ReportError("ExistItem");
    return false;
  }
}

long VelonixModule::InsertItem(StringList& list, const std::string& value) {
  try {
    return list.Insert(value);
  } catch (...) {
    ReportError("InsertItem");
    return -1;
  }
}

}  // namespace velonix
