#include "http/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace snssms {
namespace test {
namespace {

// The longest the server waits for a connection or a request; generous for runs under valgrind.
constexpr int kWaitMs = 30000;
// The longest it waits, after its reply, for the client to close or to send more. A client that
// keeps the connection for another request sends it at once.
constexpr int kAfterReplyWaitMs = 5000;
// The most bytes the server keeps of one connection.
constexpr std::size_t kMaxBytes = 1 << 16;

}  // namespace

LoopbackServer::LoopbackServer(std::vector<std::string> replies, Mode mode)
    : replies_(std::move(replies)), mode_(mode) {
  if (::pipe(stopPipe_) != 0) throw std::runtime_error("pipe failed");
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  const char stop = 's';
  static_cast<void>(::write(stopPipe_[1], &stop, 1));
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string LoopbackServer::url(const std::string& path, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

const std::vector<ReceivedRequest>& LoopbackServer::finish() {
  if (thread_.joinable()) thread_.join();
  return received_;
}

bool LoopbackServer::waitReadable(int fd, int timeoutMs) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  return ::poll(fds, 2, timeoutMs) > 0 && fds[1].revents == 0 && fds[0].revents != 0;
}

void LoopbackServer::serve() {
  while (received_.size() < replies_.size()) {
    if (!waitReadable(listener_, kWaitMs)) return;
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    received_.emplace_back();
    serveConnection(connection);
    ::close(connection);
  }
}

void LoopbackServer::serveConnection(int connection) {
  ReceivedRequest& request = received_.back();
  const std::string& reply = replies_[received_.size() - 1];
  char buffer[4096];
  if (mode_ == Mode::kReadRequest) {
    while (request.head.find("\r\n\r\n") == std::string::npos && request.head.size() < kMaxBytes) {
      if (!waitReadable(connection, kWaitMs)) return;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t blank = request.head.find("\r\n\r\n");
    if (blank == std::string::npos) return;
    // Bytes after the empty line would be a request body or a second request.
    const std::size_t end = blank + 4;
    request.afterReply = request.head.substr(end);
    request.head.resize(end);
  }
  for (std::size_t sent = 0; sent < reply.size();) {
    const ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  // The client closes the connection after the reply unless it keeps it for another request.
  while (request.afterReply.size() < kMaxBytes && waitReadable(connection, kAfterReplyWaitMs)) {
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    if (mode_ == Mode::kReadRequest) request.afterReply.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace test
}  // namespace snssms
