// A link-time seam over the libcurl calls whose failures a network cannot produce. Test
// executables that link curl_faults.cpp with
//   -Wl,--wrap=curl_easy_init,--wrap=curl_easy_cleanup,--wrap=curl_easy_setopt,
//   --wrap=curl_slist_append,--wrap=curl_slist_free_all
// reach libcurl through the functions here: they pass every call on unchanged unless a test
// armed a failure, and they count handles and list nodes so a test can tell that a failed send
// released everything. The shipped library is not linked this way and has no such branch.
#ifndef SNSSMS_TESTS_HARDENING_CURL_FAULTS_H
#define SNSSMS_TESTS_HARDENING_CURL_FAULTS_H

#include <curl/curl.h>

namespace snssms::test {

// What the next calls should do; the default plan fails nothing.
struct CurlFaultPlan {
  // curl_easy_init gives no handle.
  bool failInit = false;
  // The failAppendAt-th call of curl_slist_append after arming (1-based) fails; 0: none.
  int failAppendAt = 0;
  // curl_easy_setopt answers refuseWith for this option, without setting it.
  bool refuse = false;
  CURLoption refuseOption = CURLOPT_URL;
  CURLcode refuseWith = CURLE_OK;
};

// What passed through the seam since the process started (live counts) or since arming.
struct CurlFaultCounters {
  long liveHandles = 0;    // handles created and not yet cleaned up
  long liveListNodes = 0;  // list nodes appended and not yet freed
  int appendCalls = 0;     // curl_slist_append calls since arming
  int injected = 0;        // failures injected since arming
  const curl_slist* lastFreedList = nullptr;
  const curl_slist* lastAppendedList = nullptr;
};

// Arms a plan and resets the per-arming counters.
void armCurlFaults(const CurlFaultPlan& plan);
// Back to passing everything on.
void disarmCurlFaults();
CurlFaultCounters curlFaultCounters();

// Arms a plan for its lifetime.
class ScopedCurlFaults {
 public:
  explicit ScopedCurlFaults(const CurlFaultPlan& plan) { armCurlFaults(plan); }
  ~ScopedCurlFaults() { disarmCurlFaults(); }
  ScopedCurlFaults(const ScopedCurlFaults&) = delete;
  ScopedCurlFaults& operator=(const ScopedCurlFaults&) = delete;
};

}  // namespace snssms::test

#endif  // SNSSMS_TESTS_HARDENING_CURL_FAULTS_H
