// What the layers below the core count for the window's status lines: the
// browser being watched, the answers the proxy gave from the store, and the
// store's size against its limit. The program wires the real layers to it;
// the core's tests give it fixed figures.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

namespace velonix {

struct LayerFigures {
  bool browser_answers = false;
  std::string browser_name;        // "Chromium", "Firefox"; empty while none answers
  std::string browser_address;     // where the browser is watched for
  std::uint64_t served_pages = 0;  // answers from the store this run
  std::uint64_t served_bytes = 0;  // their bodies: what the network did not carry
  std::uint64_t store_bytes = 0;   // the store's running total
  std::uint64_t store_limit = 0;   // 0: none
};

// Spelled out: a project that takes the core in may build it as C++17.
inline bool operator==(const LayerFigures& a, const LayerFigures& b) {
  return std::tie(a.browser_answers, a.browser_name, a.browser_address, a.served_pages, a.served_bytes,
                  a.store_bytes, a.store_limit) == std::tie(b.browser_answers, b.browser_name,
                                                            b.browser_address, b.served_pages, b.served_bytes,
                                                            b.store_bytes, b.store_limit);
}

class LayerFigureSource {
 public:
  virtual ~LayerFigureSource() = default;
  // Main thread, at most once a second: counters and running totals only,
  // never a walk over the store.
  [[nodiscard]] virtual LayerFigures Figures() const = 0;
};

}  // namespace velonix
