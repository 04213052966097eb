#include "support/endpoint.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace snssms::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Closes a file descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("local SNS endpoint: " + what);
}

// Waits up to timeout for the child to exit; returns whether it has been reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads the child's first stdout line, waiting at most until the deadline.
std::string readReadyLine(int fd, Clock::time_point deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw failure("no READY line within 30 s");
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw failure("process ended before READY (see its standard error)");
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return line.substr(0, line.find('\n'));
}

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Returns the non-empty lines of a text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  for (auto& line : split(text, '\n')) {
    if (!line.empty()) result.push_back(std::move(line));
  }
  return result;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

LocalEndpoint::LocalEndpoint(EndpointOptions options) : options_(std::move(options)) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/sns-endpoint.XXXXXX";
  if (mkdtemp(dirTemplate.data()) == nullptr)
    throw failure("mkdtemp: " + std::string(strerror(errno)));
  stateDir_ = dirTemplate;
  cacert_ = fs::absolute(options_.cacertPath).string();

  std::vector<std::string> args = {SNSSMS_PYTHON, SNSSMS_ENDPOINT_SCRIPT, "--state-dir",
                                   stateDir_,     "--cacert-out",         cacert_};
  for (const auto& [keyId, secret] : options_.credentials) {
    args.push_back("--credential");
    args.push_back(keyId + ":" + secret);
  }
  if (!options_.upstream.empty()) {
    args.push_back("--upstream");
    args.push_back(options_.upstream);
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    fs::remove_all(stateDir_);
    throw failure("pipe2 failed");
  }
  Fd inRead(in[0]), inWrite(in[1]);
  if (pipe2(out, O_CLOEXEC) != 0) {
    fs::remove_all(stateDir_);
    throw failure("pipe2 failed");
  }
  Fd outRead(out[0]), outWrite(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    fs::remove_all(stateDir_);
    throw failure("posix_spawn " + args[0] + ": " + strerror(spawned));
  }
  inRead.reset();
  outWrite.reset();
  stdinFd_ = inWrite.release();

  try {
    const std::string line = readReadyLine(outRead.get(), Clock::now() + std::chrono::seconds(30));
    if (std::sscanf(line.c_str(), "READY proxy=127.0.0.1:%d control=127.0.0.1:%d", &proxyPort_,
                    &controlPort_) != 2) {
      throw failure("unexpected first line: " + line);
    }
  } catch (...) {
    stop();
    throw;
  }
}

LocalEndpoint::~LocalEndpoint() {
  stop();
}

void LocalEndpoint::stop() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ > 0) {
    // End of stdin makes the endpoint leave at once; the signals are for a process that hangs.
    if (!reap(pid_, std::chrono::seconds(5))) {
      kill(pid_, SIGTERM);
      if (!reap(pid_, std::chrono::seconds(3))) {
        kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(10));
      }
    }
    pid_ = -1;
  }
  std::error_code ignored;
  if (!stateDir_.empty()) fs::remove_all(stateDir_, ignored);
  stateDir_.clear();
}

std::string LocalEndpoint::control(const std::string& path,
                                   const std::optional<std::string>& postBody) {
  CurlEasy curl(curl_easy_init());
  if (!curl) throw failure("curl_easy_init failed");
  const std::string url = "http://127.0.0.1:" + std::to_string(controlPort_) + path;
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (postBody) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, postBody->c_str());
  }
  const CURLcode result = curl_easy_perform(curl.get());
  if (result != CURLE_OK) {
    throw failure("control " + path + ": " + curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    throw failure("control " + path + " answered " + std::to_string(status) + ": " + body);
  }
  return body;
}

void LocalEndpoint::addFault(const std::string& formBody) {
  control("/faults", formBody);
}

void LocalEndpoint::reset() {
  control("/reset", std::string());
}

std::vector<RecordedMessage> LocalEndpoint::messages() {
  std::vector<RecordedMessage> result;
  for (const auto& line : lines(control("/messages.tsv", std::nullopt))) {
    const auto fields = split(line, '\t');
    if (fields.size() != 6) throw failure("bad messages.tsv line: " + line);
    result.push_back({fields[0], fromHex(fields[1]), fromHex(fields[2]), fromHex(fields[3]),
                      fields[4], fromHex(fields[5])});
  }
  return result;
}

EndpointStats LocalEndpoint::stats() {
  EndpointStats result;
  for (const auto& line : lines(control("/stats", std::nullopt))) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const int value = std::stoi(line.substr(eq + 1));
    if (name == "connects") result.connects = value;
    if (name == "handshakes") result.handshakes = value;
    if (name == "requests") result.requests = value;
    if (name == "accepted") result.accepted = value;
  }
  return result;
}

std::vector<std::string> LocalEndpoint::requestHeads() {
  std::vector<std::string> result;
  for (const auto& line : lines(control("/requests.tsv", std::nullopt))) {
    result.push_back(fromHex(line));
  }
  return result;
}

ProxyEnvironment::ProxyEnvironment(const std::string& proxyUrl) {
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    unsetenv(name);
  }
  setenv("https_proxy", proxyUrl.c_str(), 1);
}

ProxyEnvironment::~ProxyEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

ScopedWorkDir::ScopedWorkDir() : previous_(fs::current_path().string()) {
  std::string dirTemplate = previous_ + "/case.XXXXXX";
  if (mkdtemp(dirTemplate.data()) == nullptr)
    throw failure("mkdtemp: " + std::string(strerror(errno)));
  path_ = dirTemplate;
  fs::current_path(path_);
}

ScopedWorkDir::~ScopedWorkDir() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
  fs::remove_all(path_, ignored);
}

std::string base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v =
        static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace snssms::test
