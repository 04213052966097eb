#include "plugin.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace snssms::cli {
namespace {

// Returns the directory of the running executable, with a trailing slash, or an empty text.
std::string executableDirectory() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::string();
  std::string path(buffer, static_cast<std::size_t>(length));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

}  // namespace

std::vector<std::string> defaultPluginPaths() {
  const std::string directory = executableDirectory();
  if (directory.empty()) return {};
  // Both relative paths come from the build: bin directory to library directory of the
  // installation, and the tool's build directory to the library's.
  return {directory + SNSSMS_INSTALLED_LIBDIR "/" SNSSMS_PLUGIN_FILE,
          directory + SNSSMS_BUILD_LIBDIR "/" SNSSMS_PLUGIN_FILE};
}

Plugin::~Plugin() {
  if (library_ != nullptr) dlclose(library_);
}

std::string Plugin::load(const std::string& path) {
  std::string chosen = path;
  std::string searched;
  if (chosen.empty()) {
    for (const std::string& candidate : defaultPluginPaths()) {
      if (exists(candidate)) {
        chosen = candidate;
        break;
      }
      searched += "\n  " + candidate;
    }
  }
  // Without a file in either place, the dynamic linker's own search decides (LD_LIBRARY_PATH,
  // the system's library directories).
  if (chosen.empty()) chosen = SNSSMS_PLUGIN_FILE;
  dlerror();
  library_ = dlopen(chosen.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    std::string message = "cannot load the plug-in " + chosen + ": " + dlerror();
    if (!searched.empty()) message += "\nlooked in:" + searched;
    return message + "\npass --library PATH (or set SNSSMS_LIBRARY) to the plug-in's .so file";
  }
  using Entry = IAWSsns* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(library_, "getInter"));
  if (entry == nullptr) {
    dlclose(library_);
    library_ = nullptr;
    return chosen + " is not the sns-sms plug-in: it has no function getInter";
  }
  client_ = entry();
  char resolved[PATH_MAX];
  path_ = realpath(chosen.c_str(), resolved) != nullptr ? resolved : chosen;
  return std::string();
}

}  // namespace snssms::cli
