// The tool's output: one line or one JSON object per recipient, and the progress bar.
#ifndef SNSSMS_TOOLS_REPORT_H
#define SNSSMS_TOOLS_REPORT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace snssms::cli {

// Returns text as a JSON string literal, quotes included. Bytes that are not valid UTF-8
// become U+FFFD, so the output is always valid JSON.
std::string jsonString(const std::string& text);

// Builds one JSON object, members in the order they are added.
class JsonObject {
 public:
  JsonObject& add(const std::string& key, const std::string& value);
  JsonObject& add(const std::string& key, long value);
  // Adds value, or null when it is empty.
  JsonObject& addOptional(const std::string& key, const std::string& value);
  // Adds value, or null when it is 0.
  JsonObject& addOptional(const std::string& key, long value);
  std::string text() const { return "{" + members_ + "}"; }

 private:
  JsonObject& member(const std::string& key, const std::string& rawValue);
  std::string members_;
};

// A one-line progress bar on a terminal: counts, elapsed time and the number being sent.
// A thread of its own redraws it every second, so the time runs on during a long send.
class ProgressBar {
 public:
  // Draws on the terminal behind fd.
  ProgressBar(int fd, std::size_t total);
  // Stops the redrawing and clears the line.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Records the state before the send to current.
  void update(std::size_t done, std::size_t sent, std::size_t failed, const std::string& current);
  // Runs write with the bar cleared from the line, then draws the bar again.
  template <typename Write>
  void aside(Write&& write) {
    std::lock_guard<std::mutex> lock(mutex_);
    clearLine();
    std::forward<Write>(write)();
    draw();
  }

 private:
  void draw();
  void clearLine();
  void writeText(const std::string& text);
  void tick();

  int fd_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::size_t sent_ = 0;
  std::size_t failed_ = 0;
  std::string current_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace snssms::cli

#endif  // SNSSMS_TOOLS_REPORT_H
