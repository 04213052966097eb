/*
 * Reads message and recipient text and checks the form of phone numbers. Problems come back as
 * text, empty meaning success. The recipients reader builds on the whole-file reader and neither
 * checks numbers nor drops duplicates, so callers have to do both.
 */
#include "inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace snssms::cli {

bool isE164(const std::string& number) {
  // The size counts the plus sign: "+49" (3) is the shortest accepted, a plus with 15 digits (16)
  // the longest.
  if (number.size() < 3 || number.size() > 16 || number[0] != '+' || number[1] < '1' ||
      number[1] > '9') {
    return false;
  }
  for (std::size_t i = 2; i < number.size(); ++i) {
    if (number[i] < '0' || number[i] > '9') return false;
  }
  return true;
}

std::string readRecipientsFile(const std::string& path, std::vector<std::string>& numbers) {
  std::string text;
  if (std::string problem = readWholeFile(path, text); !problem.empty()) return problem;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const char* blanks = " \t\r\f\v";
    const std::size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos || line[first] == '#') continue;
    // For "\t+4915\r" first is 1 and the last non-blank is 5, so 5 characters remain: "+4915".
    numbers.push_back(line.substr(first, line.find_last_not_of(blanks) - first + 1));
  }
  return std::string();
}

std::string readWholeFile(const std::string& path, std::string& text) {
  const bool standardInput = path == "-";
  const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string name = standardInput ? std::string("standard input") : path;
  if (fd < 0) return "cannot read " + name + ": " + std::strerror(errno);
  std::string problem;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) problem = "cannot read " + name + ": " + std::strerror(errno);
    if (got <= 0) break;
    // Appends without clearing, so earlier content of text stays, as does what was read before an
    // error.
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!standardInput) close(fd);
  return problem;
}

void trimTrailingLineEnds(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

}  // namespace snssms::cli
