/*
 * Collects one set of status figures on request, asking for the proxy and the browser anew each
 * time, so no pointer to either is kept between calls.
 */
#include "gui/layer_figures.h"

#include "platform/browsers/chosen_browser.h"
#include "platform/proxy/caching_proxy.h"
#include "platform/store/cache_store.h"

namespace velonix {

ProgramFigures::ProgramFigures(const CacheStore& store, std::function<const CachingProxy*()> proxy,
                               std::function<const ChosenBrowser*()> browser)
    : store_(store), proxy_(std::move(proxy)), browser_(std::move(browser)) {}

LayerFigures ProgramFigures::Figures() const {
  LayerFigures figures;
  // An empty function counts like one that returns null: the browser's fields keep their defaults.
  if (const ChosenBrowser* browser = browser_ ? browser_() : nullptr) {
    figures.browser_address = browser->Endpoint();
    figures.browser_answers = browser->Connected();
    if (figures.browser_answers) {
      switch (browser->Kind()) {
        case BrowserKind::kDevTools:
          figures.browser_name = "Chromium";
          break;
        case BrowserKind::kBidi:
          figures.browser_name = "Firefox";
          break;
        case BrowserKind::kUnknown:
          break;
      }
    }
  }
  if (const CachingProxy* proxy = proxy_ ? proxy_() : nullptr) {
    // Both proxy figures come from this one copy, so they belong together. With 5 hits, 2
    // revalidated and 1 stale, served_pages is 8.
    const CachingProxyStats stats = proxy->Stats();
    figures.served_pages = stats.hits + stats.revalidated + stats.stale;
    figures.served_bytes = stats.served_bytes;
  }
  figures.store_bytes = store_.SizeOnDisk();
  figures.store_limit = store_.Capacity();
  return figures;
}

}  // namespace velonix
