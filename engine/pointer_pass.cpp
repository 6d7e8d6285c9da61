// The pointer pass: the link the user is about to follow goes first, at once.
// It spans the browser, the file-type lists, the register, the queue and the
// slots.
#include "engine/velonix_module.h"
#include "harvest/trim_url_query.h"
#include "url/scheme_adapter.h"

namespace velonix {

bool VelonixModule::OnPointerLink() {
  try {
    if (!Settings.FollowPointer.load() || !ShellWindowsObject) return false;
    const PointerLink link = ShellWindowsObject->LatestPointerLink();
    if (link.serial == 0 || link.serial == PointerSerial) return false;
    PointerSerial = link.serial;
    // As the queue pass takes a page's links.
    const std::string url = TrimUrlQuery(link.url);
    const std::string page = TrimUrlQuery(link.page);
    if (url.compare(0, 4, "http") != 0 || url == page) return false;
    if (!Types.IsCacheableFile(url)) return false;
    if (!Settings.FollowRemoteLinks.load() &&
        SchemeUrlHostName(url, Errors) != SchemeUrlHostName(page, Errors))
      return false;
    // A link not queued yet is queued as the queue pass would: a frame's
    // under the scope of the page that frames it. One on a page no open
    // window shows can only go first if it is queued already.
    bool shown = false;
    std::optional<AddressScope> above;
    const long count = ShellWindowsObject->Count();
    for (long i = 0; i < count && !shown; ++i) {
      try {
        const auto window = ShellWindowsObject->Item(i);
        const auto document = window ? window->Document() : nullptr;
        if (!document) continue;
        if (TrimUrlQuery(document->url()) == page) {
          shown = true;
          break;
        }
        const long frames = document->FramesLength();
        for (long f = 0; f < frames && !shown; ++f) {
          const auto frame = document->FrameDocument(f);
          if (frame && TrimUrlQuery(frame->url()) == page) {
            shown = true;
            above = ScopeOfPage(document->url());
          }
        }
      } catch (...) {
        // A window that cannot be read shows nothing to go by.
      }
    }
    CriticalLock lock(Critical);
    Register.AssertLockHeld();
    Queue.AssertLockHeld();
    if (Register.IsCachedLocked(url)) return false;
    if (!Queue.PutFirstLocked(url, page, above, shown)) return false;
    DispatchLocked();
    return true;
  } catch (...) {
    ReportError("OnPointerLink");
    return false;
  }
}

}  // namespace velonix
