// Captures what the plug-in and libcurl write to standard output and standard error during a
// send, so the tool's own output stays clean and parseable.
#ifndef SNSSMS_TOOLS_CAPTURE_H
#define SNSSMS_TOOLS_CAPTURE_H

#include <string>

namespace snssms::cli {

// Redirects file descriptors 1 and 2 into two anonymous in-memory files between begin() and
// end(). Files, not pipes: a pipe would fill up and stall the send, since nothing reads it
// while the plug-in runs.
class OutputCapture {
 public:
  // Keeps copies of the original descriptors; throws std::runtime_error when that fails.
  OutputCapture();
  // Restores the descriptors if a capture is running and closes everything.
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Starts a capture with empty files.
  void begin();
  // Ends the capture: flushes the C streams and restores both descriptors.
  void end();
  // Returns what the last capture collected on standard output or standard error.
  std::string capturedOutput() const { return readAll(outFile_); }
  std::string capturedError() const { return readAll(errFile_); }
  // Returns a descriptor of the original standard error, usable while a capture runs.
  int originalError() const { return savedErr_; }

 private:
  static std::string readAll(int fd);

  int savedOut_ = -1;
  int savedErr_ = -1;
  int outFile_ = -1;
  int errFile_ = -1;
  bool active_ = false;
};

}  // namespace snssms::cli

#endif  // SNSSMS_TOOLS_CAPTURE_H
