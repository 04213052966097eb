/*
 * Turns text and numbers into JSON text and draws a one-line progress bar on a terminal. JSON
 * members gather in one string, with keys and text values checked for valid UTF-8 and escaped
 * before text() wraps the result in braces. The bar's counters are shared between the caller and a
 * ticker thread, so drawing and clearing happen with mutex_ held. The destructor has to run, since
 * it stops and joins that thread.
 */
#include "report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace snssms::cli {
namespace {

// Returns the length of the valid UTF-8 sequence at text[i], or 0 when none starts there.
std::size_t utf8Length(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  // The smallest code point that needs this many bytes. Anything less is an overlong form: E0 80
  // 80 would give 0, where three bytes start at 0x800.
  unsigned int minimum = 0;
  unsigned int value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
    value = lead & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
    value = (value << 6) | (byte(i + k) & 0x3Fu);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8Length(text, i);
      if (length == 0) {
        out += "\\ufffd";
        // Skips one byte only, so a valid character right after a broken lead byte is still found.
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

// Expects rawValue to be JSON already, since only the key is escaped here.
JsonObject& JsonObject::member(const std::string& key, const std::string& rawValue) {
  if (!members_.empty()) members_ += ", ";
  members_ += jsonString(key) + ": " + rawValue;
  return *this;
}

JsonObject& JsonObject::add(const std::string& key, const std::string& value) {
  return member(key, jsonString(value));
}

JsonObject& JsonObject::add(const std::string& key, long value) {
  return member(key, std::to_string(value));
}

JsonObject& JsonObject::addOptional(const std::string& key, const std::string& value) {
  return value.empty() ? member(key, "null") : add(key, value);
}

JsonObject& JsonObject::addOptional(const std::string& key, long value) {
  return value == 0 ? member(key, "null") : add(key, value);
}

ProgressBar::ProgressBar(int fd, std::size_t total)
    : fd_(fd), total_(total), start_(std::chrono::steady_clock::now()) {
  // Started in the body, once the members that tick() reads are initialised.
  ticker_ = std::thread([this] { tick(); });
}

ProgressBar::~ProgressBar() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so the ticker cannot draw again after the line is cleared.
    stopping_ = true;
    clearLine();
  }
  wake_.notify_all();
  ticker_.join();
}

void ProgressBar::update(std::size_t done, std::size_t sent, std::size_t failed,
                         const std::string& current) {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = done;
  sent_ = sent;
  failed_ = failed;
  current_ = current;
  draw();
}

void ProgressBar::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Frees the mutex while waiting, so update() can run. An early wake-up merely draws once more,
    // and the second check of stopping_ keeps a cleared line clear.
    wake_.wait_for(lock, std::chrono::seconds(1));
    if (!stopping_) draw();
  }
}

void ProgressBar::draw() {
  winsize size{};
  std::size_t columns = 80;
  if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_)
          .count();
  constexpr std::size_t kWidth = 24;
  // Integer division rounds down: 5 of 9 done gives 5 * 24 / 9 = 13 marks. A total of 0 shows a
  // full bar and avoids dividing by zero.
  const std::size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
  std::string line = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
  char counts[160];
  std::snprintf(counts, sizeof counts, "%zu/%zu  sent %zu  failed %zu  %lld:%02lld  ", done_,
                total_, sent_, failed_, static_cast<long long>(elapsed / 60),
                static_cast<long long>(elapsed % 60));
  line += counts;
  if (!current_.empty()) line += "sending " + current_;
  // One column short of the width, so the terminal never wraps the line.
  if (line.size() >= columns) line.resize(columns > 1 ? columns - 1 : 0);
  writeText("\r" + line + "\033[K");
}

void ProgressBar::clearLine() {
  writeText("\r\033[K");
}

void ProgressBar::writeText(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t got = write(fd_, text.data() + written, text.size() - written);
    // A signal such as Ctrl-C may interrupt the write, which is then tried again; other errors end
    // the drawing quietly.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    written += static_cast<std::size_t>(got);
  }
}

}  // namespace snssms::cli
