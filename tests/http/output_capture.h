// Captures what a piece of code writes to a file descriptor of the process, such as standard
// output, by pointing the descriptor at a temporary file while the code runs.
#ifndef SNSSMS_TESTS_HTTP_OUTPUT_CAPTURE_H
#define SNSSMS_TESTS_HTTP_OUTPUT_CAPTURE_H

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace snssms {
namespace test {

// Runs run() with descriptor fd (STDOUT_FILENO, STDERR_FILENO) redirected and returns the bytes
// written to it meanwhile, through stdio or directly.
template <typename Run>
std::string captureFd(int fd, Run run) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  std::fflush(nullptr);
  const int saved = ::dup(fd);
  ::dup2(::fileno(file), fd);
  run();
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  std::string text;
  std::rewind(file);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

}  // namespace test
}  // namespace snssms

#endif  // SNSSMS_TESTS_HTTP_OUTPUT_CAPTURE_H
