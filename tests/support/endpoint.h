// A local SNS endpoint for tests: the sns_endpoint.py process behind an HTTPS CONNECT proxy on
// 127.0.0.1, with its control API wrapped for C++ tests.
#ifndef SNSSMS_TESTS_SUPPORT_ENDPOINT_H
#define SNSSMS_TESTS_SUPPORT_ENDPOINT_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace snssms::test {

// The documented example credentials of the provider; the endpoint accepts them by default.
constexpr const char* kTestAccessKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kTestSecretAccessKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

struct EndpointOptions {
  // Access key id and secret pairs the endpoint knows; empty means the default pair above.
  std::vector<std::pair<std::string, std::string>> credentials;
  // An emulator to relay checked requests to, e.g. "http://127.0.0.1:5000"; empty means the
  // endpoint answers itself.
  std::string upstream;
  // The CA bundle the endpoint adds its test CA to, relative to the current directory; other
  // endpoints' CAs in it stay, and the endpoint takes its own out again when it stops.
  std::string cacertPath = "cacert.pem";
};

// One message the endpoint accepted, every field exactly as received (decoded from the query).
struct RecordedMessage {
  std::string id, phone, message, role, region, smsType;
};

struct EndpointStats {
  int connects = 0, handshakes = 0, requests = 0, accepted = 0;
};

class LocalEndpoint {
 public:
  // Starts the endpoint process and waits up to 30 s for it to be ready; throws
  // std::runtime_error when it does not start.
  explicit LocalEndpoint(EndpointOptions options = {});
  // Stops the process (end of its stdin, then SIGTERM, then SIGKILL, each wait bounded) and
  // removes its state directory; the process takes its CA out of the bundle as it leaves.
  ~LocalEndpoint();
  LocalEndpoint(const LocalEndpoint&) = delete;
  LocalEndpoint& operator=(const LocalEndpoint&) = delete;

  // Returns the proxy URL for https_proxy, "http://127.0.0.1:PORT".
  std::string proxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxyPort_); }
  // Queues a fault, given as a form body such as "mode=stall&count=2"; throws when refused.
  void addFault(const std::string& formBody);
  // Returns the messages accepted since the start or the last reset, oldest first.
  std::vector<RecordedMessage> messages();
  // Returns the connection, handshake, request and acceptance counters.
  EndpointStats stats();
  // Returns the exact head (request line, header lines, blank line) of every request received.
  std::vector<std::string> requestHeads();
  // Clears messages, faults, recorded requests and counters.
  void reset();

 private:
  std::string control(const std::string& path, const std::optional<std::string>& postBody);
  void stop();

  EndpointOptions options_;
  std::string stateDir_;
  std::string cacert_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int proxyPort_ = 0;
  int controlPort_ = 0;
};

// Points https_proxy at a proxy for its lifetime and clears the other proxy variables
// (HTTPS_PROXY, ALL_PROXY, all_proxy, no_proxy, NO_PROXY); restores all of them on destruction.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxyUrl);
  ~ProxyEnvironment();
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes a fresh directory under the current one and changes into it for its lifetime; changes
// back and removes the directory on destruction. For tests that put a cacert.pem of their own
// in place (or none), since the test cases of one executable share a working directory.
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string previous_;
  std::string path_;
};

// Returns the standard base64 encoding of bytes, for the data field of raw faults.
std::string base64(const std::string& bytes);

}  // namespace snssms::test

#endif  // SNSSMS_TESTS_SUPPORT_ENDPOINT_H
