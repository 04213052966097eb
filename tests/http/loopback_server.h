// A plain-HTTP server on 127.0.0.1 for transfer tests: it serves one scripted reply per
// connection, records what each connection sent, and stops by itself.
#ifndef SNSSMS_TESTS_HTTP_LOOPBACK_SERVER_H
#define SNSSMS_TESTS_HTTP_LOOPBACK_SERVER_H

#include <string>
#include <thread>
#include <vector>

namespace snssms {
namespace test {

// What one connection sent: the request head (up to and including the empty line) and any bytes
// that arrived after the reply, before the client closed.
struct ReceivedRequest {
  std::string head;
  std::string afterReply;
};

class LoopbackServer {
 public:
  // How the server treats a connection before it replies.
  enum class Mode {
    kReadRequest,  // read the request head, then reply
    kReplyAtOnce,  // reply as soon as the connection is accepted (for clients that speak TLS)
  };

  // Listens on a free port of 127.0.0.1 and serves the replies, one per connection, in order.
  // Every wait is bounded; the server ends after the last reply or the first wait that expires.
  explicit LoopbackServer(std::vector<std::string> replies, Mode mode = Mode::kReadRequest);
  // Wakes the serving thread and waits for it.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Returns "<scheme>://127.0.0.1:<port><path>".
  std::string url(const std::string& path, const std::string& scheme = "http") const;
  // Waits until every reply is served (or a wait expired) and returns what each connection sent.
  const std::vector<ReceivedRequest>& finish();

 private:
  void serve();
  void serveConnection(int connection);
  // Waits up to timeoutMs for fd to become readable; false when it did not or when the server is
  // being stopped.
  bool waitReadable(int fd, int timeoutMs) const;

  std::vector<std::string> replies_;
  Mode mode_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::vector<ReceivedRequest> received_;
  std::thread thread_;
};

}  // namespace test
}  // namespace snssms

#endif  // SNSSMS_TESTS_HTTP_LOOPBACK_SERVER_H
