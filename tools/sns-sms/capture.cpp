/*
 * Swaps descriptors 1 and 2 for memory files, so output is caught whichever library writes it. The
 * constructor prepares the files and the saved copies, begin() and end() switch between them, and
 * the text stays readable until the next begin() empties the files.
 */
#include "capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace snssms::cli {
namespace {

int anonymousFile(const char* name) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  return fd;
}

void closeIfOpen(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

OutputCapture::OutputCapture() {
  try {
    outFile_ = anonymousFile("sns-sms-stdout");
    errFile_ = anonymousFile("sns-sms-stderr");
    savedOut_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    savedErr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (savedOut_ < 0 || savedErr_ < 0) {
      throw std::runtime_error(std::string("dup: ") + std::strerror(errno));
    }
  } catch (...) {
    // No destructor runs after a throwing constructor, so whatever was opened is closed here; -1
    // marks the rest.
    closeIfOpen(outFile_);
    closeIfOpen(errFile_);
    closeIfOpen(savedOut_);
    closeIfOpen(savedErr_);
    throw;
  }
}

OutputCapture::~OutputCapture() {
  end();
  closeIfOpen(outFile_);
  closeIfOpen(errFile_);
  closeIfOpen(savedOut_);
  closeIfOpen(savedErr_);
}

void OutputCapture::begin() {
  if (active_) return;
  std::fflush(nullptr);
  for (const int fd : {outFile_, errFile_}) {
    // Descriptors made by dup2 share one file position, so without the rewind a new capture would
    // start with a gap of zero bytes.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
      throw std::runtime_error(std::string("cannot reset a capture file: ") + std::strerror(errno));
    }
  }
  dup2(outFile_, STDOUT_FILENO);
  dup2(errFile_, STDERR_FILENO);
  active_ = true;
}

void OutputCapture::end() {
  if (!active_) return;
  // Buffered text must reach the capture files before the descriptors change back.
  std::fflush(nullptr);
  dup2(savedOut_, STDOUT_FILENO);
  dup2(savedErr_, STDERR_FILENO);
  active_ = false;
}

std::string OutputCapture::readAll(int fd) {
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    // pread leaves the shared position alone, so reading never moves where output lands.
    const ssize_t got = pread(fd, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return text;
}

}  // namespace snssms::cli
