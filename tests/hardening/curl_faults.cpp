#include "hardening/curl_faults.h"

#include <cstdarg>

namespace snssms::test {
namespace {

CurlFaultPlan plan;
CurlFaultCounters counters;

long nodeCount(const curl_slist* list) {
  long nodes = 0;
  for (; list != nullptr; list = list->next) ++nodes;
  return nodes;
}

}  // namespace

void armCurlFaults(const CurlFaultPlan& newPlan) {
  plan = newPlan;
  counters.appendCalls = 0;
  counters.injected = 0;
  counters.lastFreedList = nullptr;
  counters.lastAppendedList = nullptr;
}

void disarmCurlFaults() {
  plan = CurlFaultPlan{};
}

CurlFaultCounters curlFaultCounters() {
  return counters;
}

}  // namespace snssms::test

using snssms::test::counters;
using snssms::test::nodeCount;
using snssms::test::plan;

// The linker's --wrap sends every reference to curl_X here and makes __real_curl_X the library's.
extern "C" {

CURL* __real_curl_easy_init();
void __real_curl_easy_cleanup(CURL* handle);
CURLcode __real_curl_easy_setopt(CURL* handle, CURLoption option, ...);
curl_slist* __real_curl_slist_append(curl_slist* list, const char* line);
void __real_curl_slist_free_all(curl_slist* list);

CURL* __wrap_curl_easy_init() {
  if (plan.failInit) {
    ++counters.injected;
    return nullptr;
  }
  CURL* handle = __real_curl_easy_init();
  if (handle != nullptr) ++counters.liveHandles;
  return handle;
}

void __wrap_curl_easy_cleanup(CURL* handle) {
  if (handle != nullptr) --counters.liveHandles;
  __real_curl_easy_cleanup(handle);
}

// The option is taken as the int it is passed as: va_start on an enum parameter, which the
// call promotes, is undefined.
CURLcode __wrap_curl_easy_setopt(CURL* handle, int optionNumber, ...) {
  const auto option = static_cast<CURLoption>(optionNumber);
  // Every option takes exactly one argument whose type follows from the option's number range.
  va_list args;
  va_start(args, optionNumber);
  CURLcode result;
  if (plan.refuse && option == plan.refuseOption) {
    ++counters.injected;
    result = plan.refuseWith;
  } else if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = __real_curl_easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = __real_curl_easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    result = __real_curl_easy_setopt(handle, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = __real_curl_easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    result = __real_curl_easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

curl_slist* __wrap_curl_slist_append(curl_slist* list, const char* line) {
  ++counters.appendCalls;
  if (plan.failAppendAt == counters.appendCalls) {
    // As libcurl does when it runs out of memory: no new list, the old one unchanged.
    ++counters.injected;
    return nullptr;
  }
  curl_slist* appended = __real_curl_slist_append(list, line);
  if (appended != nullptr) {
    ++counters.liveListNodes;
    counters.lastAppendedList = appended;
  }
  return appended;
}

void __wrap_curl_slist_free_all(curl_slist* list) {
  counters.liveListNodes -= nodeCount(list);
  if (list != nullptr) counters.lastFreedList = list;
  __real_curl_slist_free_all(list);
}

}  // extern "C"
