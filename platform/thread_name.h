// Names the calling thread as `top -H`, ps and debuggers show it (at most 15
// characters; longer names are cut). A name that cannot be set is no fault.
#pragma once

#include <pthread.h>

#include <cstring>
#include <string>

namespace velonix {

inline void NameThisThread(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace velonix
