// The live settings: the state of the Setting tab's sliders and check boxes.
//
// The controls hold the live value of every setting; the Setting tab mirrors
// each change here at once, so that the core (and the worker threads) read the
// controls' current state without touching a widget. Every field is atomic.
#pragma once

#include <atomic>

namespace velonix {

struct LiveSettings {
  std::atomic<int> ThreadSlide{5};          // 1..20
  std::atomic<int> MsecRefreshSlide{1250};  // 200..3000
  std::atomic<int> MaxByteFileSlide{500};   // 100..1000, five times the limit in thousands of bytes
  std::atomic<bool> StartOnPageCompleted{true};
  std::atomic<bool> FollowRemoteLinks{true};
  std::atomic<bool> FirstFollowLocalLinks{true};
  std::atomic<bool> LoadPageContents{true};
  std::atomic<bool> SaveFilesIntoCache{true};
  std::atomic<bool> FollowPointer{true};
};

}  // namespace velonix
