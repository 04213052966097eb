// Loads the sns-sms plug-in the way any host does: dlopen, then getInter by its plain name.
#ifndef SNSSMS_TOOLS_PLUGIN_H
#define SNSSMS_TOOLS_PLUGIN_H

#include <string>
#include <vector>

#include "snssms/IAWSsns.h"

namespace snssms::cli {

// Returns the places the plug-in is looked for when no path is given, in order: the library
// directory of the installation the executable belongs to, then the build tree it was built in.
std::vector<std::string> defaultPluginPaths();

// The loaded plug-in; unloads it when destroyed.
class Plugin {
 public:
  Plugin() = default;
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Loads the library at path, or the first default place that holds one when path is empty,
  // else the library by its name through the dynamic linker's search. Returns an empty text on
  // success, else a message that says what went wrong and what to do.
  std::string load(const std::string& path);
  // Returns the path the library was loaded from.
  const std::string& path() const { return path_; }
  // Returns the plug-in's client object.
  IAWSsns* client() const { return client_; }

 private:
  void* library_ = nullptr;
  IAWSsns* client_ = nullptr;
  std::string path_;
};

}  // namespace snssms::cli

#endif  // SNSSMS_TOOLS_PLUGIN_H
