// Calls the installed library directly: one client object, unsupportedCall answering 5, and
// the object living in the library the program was linked against.
#include <dlfcn.h>
#include <snssms/IAWSsns.h>

#include <cstdio>

int main() {
  IAWSsns* client = getInter();
  if (client == nullptr || client != getInter()) {
    std::printf("getInter did not return one object\n");
    return 1;
  }
  const int code = client->unsupportedCall("first", "second");
  Dl_info info{};
  const char* library =
      dladdr(client, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "unknown";
  std::printf("unsupportedCall=%d library=%s\n", code, library);
  return code == snssms::kUnsupported ? 0 : 1;
}
