// ProgramFigures: the layers' figures for the status lines, read from the
// browser watcher, the proxy and the store the program made.
//
// The proxy and the browser layer come and go (the proxy is made again on a
// free port, the browser layer at start-up step 18), so they are asked for
// through functions that may return null: their figures are then 0. The store
// must outlive this object. Main thread only.
#pragma once

#include <functional>

#include "platform/run_figures.h"

namespace velonix {

class CacheStore;
class CachingProxy;
class ChosenBrowser;

class ProgramFigures final : public LayerFigureSource {
 public:
  ProgramFigures(const CacheStore& store, std::function<const CachingProxy*()> proxy,
                 std::function<const ChosenBrowser*()> browser);

  [[nodiscard]] LayerFigures Figures() const override;

 private:
  const CacheStore& store_;
  std::function<const CachingProxy*()> proxy_;
  std::function<const ChosenBrowser*()> browser_;
};

}  // namespace velonix
