// Test helpers that use the plug-in the way a host does: loaded with dlopen, reached through
// getInter, unloaded with dlclose. Also a capture of the process's standard output or error at
// the file-descriptor level, where the plug-in and libcurl write.
#ifndef SNSSMS_TESTS_COMMON_PLUGIN_HOST_H
#define SNSSMS_TESTS_COMMON_PLUGIN_HOST_H

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "snssms/IAWSsns.h"

namespace snssms::test {

// Path of the built plug-in, set by the build.
inline const char* pluginPath() {
  return SNSSMS_PLUGIN_PATH;
}

// True when a mapping of the file at path is in this process's address space.
inline bool isMapped(const std::string& path) {
  char real[4096];
  if (realpath(path.c_str(), real) == nullptr) return false;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(real) != std::string::npos) return true;
  }
  return false;
}

// The plug-in loaded for the lifetime of this object.
class PluginHost {
 public:
  explicit PluginHost(const char* path = pluginPath()) {
    library_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    entry_ = reinterpret_cast<IAWSsns* (*)()>(dlsym(library_, "getInter"));
    if (entry_ == nullptr) {
      dlclose(library_);
      throw std::runtime_error("getInter not found");
    }
  }
  ~PluginHost() { unload(); }
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  IAWSsns* client() const { return entry_(); }
  // Returns dlclose's result; the host must not use the client afterwards.
  int unload() {
    if (library_ == nullptr) return 0;
    const int result = dlclose(library_);
    library_ = nullptr;
    entry_ = nullptr;
    return result;
  }

 private:
  void* library_ = nullptr;
  IAWSsns* (*entry_)() = nullptr;
};

// Redirects a file descriptor (1 or 2) into a temporary file for its lifetime; text() returns
// what was written so far.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char name[] = "/tmp/snssms-capture-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    path_ = name;
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~FdCapture() {
    restore();
    close(file_);
    unlink(path_.c_str());
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  std::string text() const {
    std::fflush(nullptr);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace snssms::test

#endif  // SNSSMS_TESTS_COMMON_PLUGIN_HOST_H
