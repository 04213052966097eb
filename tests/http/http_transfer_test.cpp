// setup and teardown, and whole transfers against a plain-HTTP server on 127.0.0.1 that each
// test starts itself.
#include "http/http_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "http/loopback_server.h"
#include "http/output_capture.h"
#include "snssms/IAWSsns.h"

namespace snssms {
namespace {

using test::LoopbackServer;

// Returns all bytes of a string literal, NUL bytes inside it included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

class HttpTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The transfers go straight to 127.0.0.1, whatever proxy the environment names.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }

  // Sets a transfer up for url and method and performs it once with its output captured.
  // Returns the perform's result as the send reports it (0 or 300 plus libcurl's code).
  int perform(const std::string& url, const char* method) {
    const int setupResult = transfer->setup(url.c_str(), method, response.get());
    if (setupResult != kSuccess) return setupResult;
    return performAgain();
  }

  int performAgain() {
    CURLcode code = CURLE_OK;
    stderrText += test::captureFd(STDERR_FILENO, [&] {
      stdoutText +=
          test::captureFd(STDOUT_FILENO, [&] { code = curl_easy_perform(transfer->handle.get()); });
    });
    return code == CURLE_OK ? kSuccess : kCurlErrorBase + code;
  }

  std::unique_ptr<HttpTransfer> transfer = std::make_unique<HttpTransfer>();
  std::unique_ptr<HttpResponse> response = std::make_unique<HttpResponse>();
  std::string stdoutText;
  std::string stderrText;
};

const char kEmptyOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

TEST_F(HttpTransferTest, SetupWithoutResponseCreatesNothing) {
  EXPECT_EQ(transfer->setup("http://127.0.0.1/", "GET", nullptr), kNoResponseRecord);
  EXPECT_EQ(transfer->handle, nullptr);
  EXPECT_EQ(transfer->response, nullptr);
  teardown(transfer, response);
  EXPECT_EQ(transfer, nullptr);
  EXPECT_EQ(response, nullptr);
  teardown(transfer, response);  // both links absent: nothing to do
}

// libcurl refuses a URL longer than its input limit of 8,000,000 bytes when it is set.
TEST_F(HttpTransferTest, RefusedUrlGives300PlusCurlCodeAndKeepsTheHandle) {
  const std::string url = "http://127.0.0.1/" + std::string(8000000, 'a');
  EXPECT_EQ(transfer->setup(url.c_str(), "GET", response.get()),
            kCurlErrorBase + CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_NE(transfer->handle, nullptr);
  EXPECT_EQ(transfer->response, response.get());
  teardown(transfer, response);  // releases the handle (checked by the memcheck run)
  EXPECT_EQ(transfer, nullptr);
  EXPECT_EQ(response, nullptr);
  teardown(transfer, response);
}

TEST_F(HttpTransferTest, TeardownReleasesEachLinkThatIsSet) {
  ASSERT_EQ(transfer->setup("http://127.0.0.1/", "GET", response.get()), kSuccess);
  std::unique_ptr<HttpResponse> noResponse;
  teardown(transfer, noResponse);
  EXPECT_EQ(transfer, nullptr);
  std::unique_ptr<HttpTransfer> noTransfer;
  teardown(noTransfer, response);
  EXPECT_EQ(response, nullptr);
}

struct MethodCase {
  const char* name;
  const char* onTheWire;
};

TEST_F(HttpTransferTest, MethodTableOnTheWire) {
  const MethodCase cases[] = {{"GET", "GET"},   {"POST", "POST"},     {"post", "GET"},
                              {"PUT", "PUT"},   {"DELETE", "DELETE"}, {"Delete", "GET"},
                              {"POST ", "GET"}, {"PATCH", "GET"},     {"", "GET"}};
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(std::string("method \"") + c.name + "\"");
    LoopbackServer server({kEmptyOk});
    transfer = std::make_unique<HttpTransfer>();
    response = std::make_unique<HttpResponse>();
    ASSERT_EQ(perform(server.url("/m?x=1"), c.name), kSuccess);
    const auto& received = server.finish();
    ASSERT_EQ(received.size(), 1u);
    const std::string& head = received[0].head;
    EXPECT_EQ(head.substr(0, head.find("\r\n")), std::string(c.onTheWire) + " /m?x=1 HTTP/1.1");
    // POST and PUT carry an empty body of declared length, not one read from standard input.
    const bool withBody = std::string(c.onTheWire) == "POST" || std::string(c.onTheWire) == "PUT";
    EXPECT_EQ(head.find("\r\nContent-Length: 0\r\n") != std::string::npos, withBody) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(received[0].afterReply, "");
    EXPECT_EQ(response->status, 200);
  }
}

struct AnswerCase {
  const char* name;
  std::string reply;
  std::int32_t status;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string lastPrinted;
};

TEST_F(HttpTransferTest, CapturesStatusHeadersAndBody) {
  const AnswerCase cases[] = {
      {"ContinueThenOk",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nX-E: 1\r\nX-E: 2\r\nx-e: 3\r\n"
       "X-Tab:\tv \r\nX-Empty:\r\nContent-Length: 5\r\n\r\nhello",
       200,
       {{"X-Interim", "1"},
        {"Content-Type", "text/xml"},
        {"X-E", "1"},
        {"x-e", "3"},
        {"X-Tab", "\tv "},
        {"X-Empty", ""},
        {"Content-Length", "5"}},
       "hello",
       "response----->hello\n"},
      {"RefusalWithNulInBody",
       bytes("HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\n<a>\0<b>"),
       403,
       {{"Content-Length", "7"}},
       bytes("<a>\0<b>"),
       "response-----><a>\n"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server({c.reply});
    transfer = std::make_unique<HttpTransfer>();
    response = std::make_unique<HttpResponse>();
    stdoutText.clear();
    stderrText.clear();
    ASSERT_EQ(perform(server.url("/"), "GET"), kSuccess);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->headers, c.headers);
    EXPECT_EQ(response->getBody(), c.body);
    const std::size_t last = stdoutText.rfind("response----->");
    ASSERT_NE(last, std::string::npos) << stdoutText;
    EXPECT_EQ(stdoutText.substr(last), c.lastPrinted);
    // The verbose trace goes to standard error and shows the request sent.
    EXPECT_NE(stderrText.find("> GET / HTTP/1.1"), std::string::npos) << stderrText;
    teardown(transfer, response);
  }
}

// A repeated perform opens a new connection; the status comes from the last answer, the
// header values from the first one that named them, and the body is what the send cleared.
TEST_F(HttpTransferTest, RepeatedPerformOpensANewConnection) {
  LoopbackServer server(
      {"HTTP/1.1 503 Busy\r\nX-Run: 1\r\nContent-Length: 1\r\n\r\na",
       "HTTP/1.1 200 OK\r\nX-Run: 2\r\nX-Second: y\r\nContent-Length: 1\r\n\r\nb"});
  ASSERT_EQ(perform(server.url("/r"), "GET"), kSuccess);
  EXPECT_EQ(response->status, 503);
  response->body.clear();
  ASSERT_EQ(performAgain(), kSuccess);
  const auto& received = server.finish();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& request : received) {
    EXPECT_EQ(request.head.rfind("GET /r HTTP/1.1\r\n", 0), 0u) << request.head;
    EXPECT_EQ(request.afterReply, "");  // nothing more came over the same connection
  }
  EXPECT_EQ(response->status, 200);
  const std::map<std::string, std::string> headers = {
      {"X-Run", "1"}, {"X-Second", "y"}, {"Content-Length", "1"}};
  EXPECT_EQ(response->headers, headers);
  EXPECT_EQ(response->body, "b");
}

// Whether setup hands libcurl the bundle in the current directory shows over TLS: a bundle
// without certificates fails as soon as libcurl loads it, while without the file libcurl loads
// its default store and gets as far as the handshake, which the plain-HTTP server breaks.
TEST_F(HttpTransferTest, CaBundleOnlyWhenTheFileExists) {
  {
    char* defaultBundle = nullptr;
    CurlEasyPtr probe(curl_easy_init());
    ASSERT_NE(probe, nullptr);
    curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &defaultBundle);
    struct stat info {};
    if (defaultBundle == nullptr || ::stat(defaultBundle, &info) != 0) {
      GTEST_SKIP() << "libcurl has no default CA bundle on this host";
    }
  }
  // A directory of this test's own, so that the other cases sharing the working directory
  // never see the files made here; left and removed on every way out of the test.
  struct OwnDirectory {
    OwnDirectory() {
      if (::getcwd(home, sizeof home) == nullptr || ::mkdir(name.c_str(), 0700) != 0 ||
          ::chdir(name.c_str()) != 0) {
        ADD_FAILURE() << "cannot enter " << name;
      }
    }
    ~OwnDirectory() {
      std::remove("cacert.pem");
      if (::chdir(home) != 0) ADD_FAILURE() << "cannot go back to " << home;
      ::rmdir(name.c_str());
    }
    const std::string name = "ca-bundle-" + std::to_string(::getpid());
    char home[4096] = {};
  } directory;

  struct BundleCase {
    const char* name;
    void (*prepare)();
    int expected;
  };
  const BundleCase cases[] = {
      {"NoFile", [] {}, kCurlErrorBase + CURLE_SSL_CONNECT_ERROR},
      {"FileWithoutCertificates", [] { std::ofstream("cacert.pem") << "no certificate\n"; },
       kCurlErrorBase + CURLE_SSL_CACERT_BADFILE},
      {"DirectoryIsNoFile", [] { ::mkdir("cacert.pem", 0700); },
       kCurlErrorBase + CURLE_SSL_CONNECT_ERROR},
  };
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove("cacert.pem");
    c.prepare();
    LoopbackServer server({"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
                          LoopbackServer::Mode::kReplyAtOnce);
    transfer = std::make_unique<HttpTransfer>();
    response = std::make_unique<HttpResponse>();
    EXPECT_EQ(perform(server.url("/", "https"), "GET"), c.expected) << stderrText;
    EXPECT_EQ(response->status, 0);
  }
}

}  // namespace
}  // namespace snssms
