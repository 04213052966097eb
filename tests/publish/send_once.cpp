// A minimal host: loads the plug-in, sends one message and prints the result code.
// Usage: send_once PLUGIN KEY SECRET ROLE REGION PHONE MESSAGE
#include <dlfcn.h>

#include <cstdio>

#include "snssms/IAWSsns.h"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: send_once PLUGIN KEY SECRET ROLE REGION PHONE MESSAGE\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  auto entry = reinterpret_cast<IAWSsns* (*)()>(dlsym(library, "getInter"));
  if (entry == nullptr) return 2;
  IAWSsns* client = entry();
  client->setConfig(SnsConfig{argv[2], argv[3], argv[4], argv[5]});
  const int result = client->sendSms(argv[6], argv[7], "");
  std::fflush(stdout);
  std::fprintf(stderr, "result=%d\n", result);
  dlclose(library);
  return result == snssms::kSuccess ? 0 : 1;
}
