// Hostile and broken servers, end to end: the built plug-in, loaded as a host loads it, sends
// to the local endpoint, which answers with a huge body, thousands of header lines, a header
// line of a megabyte, binary garbage, a byte every few seconds, a bad certificate or a
// redirect. Each send ends with its code, and the next normal send on the object succeeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/plugin_host.h"
#include "common/plugin_suite.h"
#include "support/endpoint.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

using snssms::test::base64;
using snssms::test::FdCapture;

constexpr int kCurl = snssms::kCurlErrorBase;
const std::string kPhone = "+15555550100";

// Sends standard output to /dev/null for its lifetime: the plug-in prints the whole body so
// far after every piece, which for a body of megabytes is gigabytes of text.
class DiscardStdout {
 public:
  DiscardStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~DiscardStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  DiscardStdout(const DiscardStdout&) = delete;
  DiscardStdout& operator=(const DiscardStdout&) = delete;

 private:
  int saved_ = -1;
};

// Returns the end of a long text, enough to read libcurl's last words in a failure message.
std::string tail(const std::string& text, std::size_t count = 1500) {
  return text.size() <= count ? text : "..." + text.substr(text.size() - count);
}

// Bytes no HTTP parser would take for an answer, the same on every run.
std::string garbage(std::size_t size) {
  std::string bytes;
  std::uint32_t state = 0x9E3779B9u;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes.push_back(static_cast<char>(state >> 24));
  }
  return bytes;
}

class HostileServerTest : public snssms::test::PluginSuite {
 protected:
  void SetUp() override {
    endpoint().reset();
    ASSERT_EQ(client()->setConfig(SnsConfig{snssms::test::kTestAccessKeyId,
                                            snssms::test::kTestSecretAccessKey, "", ""}),
              0);
  }

  // Sends once with the fault queued; libcurl's trace is kept in trace_ for failure messages.
  int sendAgainst(const std::string& fault) {
    endpoint().reset();
    endpoint().addFault(fault);
    FdCapture trace(STDERR_FILENO);
    DiscardStdout quiet;
    const int result = client()->sendSms(kPhone, "hostile", "");
    trace_ = trace.text();
    return result;
  }

  // The next send on the same object goes through.
  void expectNextSendWorks(const std::string& what) {
    endpoint().reset();
    FdCapture trace(STDERR_FILENO);
    FdCapture out(STDOUT_FILENO);
    EXPECT_EQ(client()->sendSms(kPhone, "after " + what, ""), snssms::kSuccess)
        << what << "\n"
        << tail(trace.text());
    EXPECT_EQ(endpoint().messages().size(), 1u) << what;
  }

  std::string trace_;
};

struct HostileCase {
  const char* what;
  std::string fault;
  int expected;
};

// The size of the huge body. The plug-in prints the whole body so far after every piece of at
// most 16 KB, so the output grows with the square of the size: some 13 GB for 20 MB, which
// takes half a second natively (stdout goes to /dev/null), 7 s under AddressSanitizer (its
// printf check reads every string byte by byte) and more than the 20 s limit of a perform
// under valgrind. So it is 8 MB (2 GB of output) under the sanitizers and 4 MB under valgrind.
std::size_t hugeBodySize() {
  constexpr std::size_t kMB = 1024 * 1024;
  if (RUNNING_ON_VALGRIND) return 4 * kMB;
#if defined(SNSSMS_SANITIZED)
  return 8 * kMB;
#else
  return 20 * kMB;
#endif
}

TEST_F(HostileServerTest, OversizedAnswersEndWithTheirCodes) {
  const HostileCase cases[] = {
      {"huge body", "mode=bigbody&size=" + std::to_string(hugeBodySize()), snssms::kSuccess},
      {"5000 header lines", "mode=manyheaders&n=5000", snssms::kSuccess},
      // libcurl refuses a header block over 300 KB: "Too large response headers".
      {"20000 header lines", "mode=manyheaders&n=20000", kCurl + 56},
      // libcurl refuses one header line over 100 KB: "Rejected ... bytes header".
      {"a header line of 1 MB", "mode=longheader&size=" + std::to_string(1024 * 1024), kCurl + 27},
  };
  for (const HostileCase& c : cases) {
    EXPECT_EQ(sendAgainst(c.fault), c.expected) << c.what << "\n" << tail(trace_);
    EXPECT_EQ(endpoint().stats().requests, 1) << c.what;
    expectNextSendWorks(c.what);
  }
}

TEST_F(HostileServerTest, GarbageInsteadOfHttpEndsWithACode) {
  const HostileCase cases[] = {
      // libcurl: "Received HTTP/0.9 when not allowed".
      {"binary garbage", "mode=raw&data=" + base64(garbage(4096)), kCurl + 1},
      // libcurl: "Nul byte in header" or "Header without colon", by the bytes.
      {"garbage after HTTP/", "mode=raw&data=" + base64("HTTP/" + garbage(4096)), kCurl + 8},
      {"closed without an answer", "mode=close", kCurl + 52},
  };
  for (const HostileCase& c : cases) {
    EXPECT_EQ(sendAgainst(c.fault), c.expected) << c.what << "\n" << tail(trace_);
    EXPECT_EQ(client()->getLastResponse(), "") << c.what;
    expectNextSendWorks(c.what);
  }

  // A first line that starts with "HTTP/" but is no status line passes with libcurl as an
  // HTTP/1.0 answer with status 200; the send reads no status code from it, so the answer is a
  // failure without an error document, and its body is kept.
  EXPECT_EQ(sendAgainst("mode=raw&data=" + base64("HTTP/garbage\r\n\r\nnot a document")),
            snssms::kNoErrorDocument)
      << tail(trace_);
  EXPECT_EQ(client()->getLastResponse(), "not a document");
  expectNextSendWorks("no status code");
}

TEST_F(HostileServerTest, BadCertificatesAreRefused) {
  for (const char* kind : {"expired", "selfsigned", "wronghost"}) {
    EXPECT_EQ(sendAgainst(std::string("mode=cert&kind=") + kind), kCurl + 60) << kind << "\n"
                                                                              << tail(trace_);
    // Refused in the handshake: no request reached the server.
    EXPECT_EQ(endpoint().stats().requests, 0) << kind;
    expectNextSendWorks(kind);
  }
}

TEST_F(HostileServerTest, RedirectsAreNotFollowed) {
  const std::string location = "https://sns.us-west-2.amazonaws.com/elsewhere";
  const HostileCase cases[] = {
      // No error document: 900; an unmapped one: the status itself.
      {"301 without a document",
       "mode=raw&data=" + base64("HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
                                 "\r\nContent-Length: 0\r\n\r\n"),
       snssms::kNoErrorDocument},
      {"302 with an unmapped error document",
       "mode=raw&data=" +
           base64("HTTP/1.1 302 Found\r\nLocation: " + location +
                  "\r\nContent-Length: 45\r\n\r\n<Error><Code>Redirected</Code></Error>1234567"),
       302},
  };
  for (const HostileCase& c : cases) {
    EXPECT_EQ(sendAgainst(c.fault), c.expected) << c.what << "\n" << tail(trace_);
    const auto stats = endpoint().stats();
    EXPECT_EQ(stats.connects, 1) << c.what;
    EXPECT_EQ(stats.requests, 1) << c.what;
    EXPECT_EQ(trace_.find("Issue another request"), std::string::npos) << c.what;
    expectNextSendWorks(c.what);
  }
}

TEST_F(HostileServerTest, AByteEveryFewSecondsTimesOutFourTimes) {
  // Each attempt runs into the 20 s limit: four attempts and three pauses, some 86 s.
  const std::string before = client()->getLastResponse();
  EXPECT_EQ(sendAgainst("mode=drip&delay_ms=3000&count=4"), snssms::kTimedOut) << tail(trace_);
  EXPECT_EQ(endpoint().stats().requests, 4);
  EXPECT_EQ(client()->getLastResponse(), before);
  expectNextSendWorks("drip");
}

}  // namespace
