#include "client/sns.h"

// The one client object lives in this function's static storage. It is built on the first call
// (thread-safe in C++11 and later), and its destructor is registered with the library's own
// handle, so it runs when the library is unloaded. Loading the library builds nothing.
extern "C" SNSSMS_API IAWSsns* getInter() {
  static Sns instance;
  return &instance;
}
