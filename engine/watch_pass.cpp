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

bool VelonixModule::TakePageSnapshot(StringList& snapshot) {
  try {
    if (!ShellWindowsObject) return false;
    if (!OpenPages.FillUrlMenu()) return false;
    snapshot.Reset();
    long windows = 0;
    const long count = ShellWindowsObject->Count();
    for (long i = 0; i < count; ++i) {
      const auto window = ShellWindowsObject->Item(i);
      if (!window) return false;
      if (!IsWebAddress(window->LocationURL())) continue;
      if (!InsertWindowPages(*window, snapshot)) return false;
      ++windows;
    }
    // The Help tab's browser adds pages but no menu entry, and does not count
    // as a window.
    if (EmbeddedBrowser && IsWebAddress(EmbeddedBrowser->LocationURL())) {
      if (!InsertWindowPages(*EmbeddedBrowser, snapshot)) return false;
    }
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
    if (!document) return false;
    const auto eligible = [&] {
      return (!Settings.StartOnPageCompleted.load() || !window.Busy()) && !document->url().empty();
    };
    if (eligible()) InsertItem(snapshot, TrimUrlQuery(document->url()));
    const long frames = document->FramesLength();
    for (long f = 0; f < frames; ++f) {
      if (!eligible()) continue;
      const auto frame = document->FrameDocument(f);
      if (!frame) return false;
      InsertItem(snapshot, TrimUrlQuery(frame->url()));
    }
    return true;
  } catch (...) {
    return false;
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
