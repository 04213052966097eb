// One GET over verified TLS through a CONNECT proxy, as the send performs it: the local endpoint
// tunnels to a server with a certificate for tls-test.sns-sms.test, signed by the test CA that
// it writes to cacert.pem in the current directory, and answers with scripted bytes.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "http/http_transfer.h"
#include "support/endpoint.h"

namespace {

using snssms::HttpResponse;
using snssms::HttpTransfer;
using snssms::test::base64;
using snssms::test::EndpointOptions;
using snssms::test::LocalEndpoint;
using snssms::test::ProxyEnvironment;
using snssms::test::ScopedWorkDir;
using Headers = std::map<std::string, std::string>;

constexpr const char* kUrl = "https://tls-test.sns-sms.test/";
constexpr int kCertificateRefused = 300 + CURLE_PEER_FAILED_VERIFICATION;

struct Outcome {
  int result = 0;  // 0, or 300 + libcurl's code from setup or the perform
  HttpResponse response;
};

// Performs one GET of kUrl with a transfer set up the library's way.
Outcome fetch() {
  auto transfer = std::make_unique<HttpTransfer>();
  auto response = std::make_unique<HttpResponse>();
  Outcome outcome;
  outcome.result = transfer->setup(kUrl, "GET", response.get());
  if (outcome.result == 0) {
    const CURLcode code = curl_easy_perform(transfer->handle.get());
    if (code != CURLE_OK) outcome.result = 300 + code;
  }
  outcome.response = *response;
  snssms::teardown(transfer, response);
  return outcome;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TlsTransferTest : public ::testing::Test {
 protected:
  // In this order: the endpoint writes cacert.pem into the test's own directory, and the proxy
  // variables point at it.
  ScopedWorkDir workDir_;
  LocalEndpoint endpoint_;
  ProxyEnvironment proxy_{endpoint_.proxyUrl()};
};

TEST_F(TlsTransferTest, VerifiedTransferCapturesTheServiceAnswerOnly) {
  endpoint_.addFault("mode=raw&data=" +
                     base64("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                            "x-amzn-RequestId: 42\r\nContent-Length: 11\r\n\r\n<ok>hi</ok>"));
  const Outcome outcome = fetch();
  ASSERT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.response.status, 200);
  EXPECT_EQ(outcome.response.body, "<ok>hi</ok>");
  // The proxy's "200 Connection established" and its Proxy-Agent header are not in the record.
  EXPECT_EQ(outcome.response.headers, (Headers{{"Content-Length", "11"},
                                               {"Content-Type", "text/xml"},
                                               {"x-amzn-RequestId", "42"}}));
  const auto heads = endpoint_.requestHeads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("GET / HTTP/1.1\r\nHost: tls-test.sns-sms.test\r\n", 0), 0u) << heads[0];
}

TEST_F(TlsTransferTest, UnrecognisedServiceStatusLineLeavesStatusZero) {
  // libcurl accepts the lowercase status line; the response record does not take it for one.
  // Had the proxy's own status line reached the record, the status would read 200.
  endpoint_.addFault("mode=raw&data=" +
                     base64("http/1.1 200 OK\r\nX-Service: yes\r\nContent-Length: 4\r\n\r\nbody"));
  const Outcome outcome = fetch();
  ASSERT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.response.status, 0);
  EXPECT_EQ(outcome.response.body, "body");
  EXPECT_EQ(outcome.response.headers, (Headers{{"Content-Length", "4"}, {"X-Service", "yes"}}));
}

TEST_F(TlsTransferTest, CertificatesTheBundleDoesNotVouchForAreRefused) {
  std::string otherCa;
  {
    EndpointOptions options;
    options.cacertPath = "other-ca.pem";
    LocalEndpoint other(options);
    otherCa = readFile("other-ca.pem");
  }
  const std::string testCa = readFile("cacert.pem");
  ASSERT_NE(testCa.find("BEGIN CERTIFICATE"), std::string::npos);
  ASSERT_NE(otherCa.find("BEGIN CERTIFICATE"), std::string::npos);

  struct Case {
    const char* what;
    const char* bundle;  // nullptr: no cacert.pem at all
    const char* certFault;
    int expected;
  };
  const Case cases[] = {
      {"cacert.pem holds another CA", "other", nullptr, kCertificateRefused},
      {"no cacert.pem: the system store does not know the test CA", nullptr, nullptr,
       kCertificateRefused},
      {"cacert.pem holds no certificate", "garbage", nullptr, 300 + CURLE_SSL_CACERT_BADFILE},
      {"expired certificate", "test", "expired", kCertificateRefused},
      {"self-signed certificate", "test", "selfsigned", kCertificateRefused},
      {"certificate for another host", "test", "wronghost", kCertificateRefused},
      {"the test CA and the right certificate", "test", nullptr, 0},
  };
  for (const Case& c : cases) {
    endpoint_.reset();
    std::filesystem::remove("cacert.pem");
    if (c.bundle != nullptr) {
      const std::string which = c.bundle;
      writeFile("cacert.pem", which == "test" ? testCa : which == "other" ? otherCa : "junk\n");
    }
    if (c.certFault != nullptr) endpoint_.addFault(std::string("mode=cert&kind=") + c.certFault);
    endpoint_.addFault("mode=raw&data=" + base64("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));

    const Outcome outcome = fetch();
    EXPECT_EQ(outcome.result, c.expected) << c.what;
    // Nothing is sent inside a tunnel whose certificate was refused.
    EXPECT_EQ(endpoint_.stats().requests, c.expected == 0 ? 1 : 0) << c.what;
    EXPECT_EQ(outcome.response.status, c.expected == 0 ? 200 : 0) << c.what;
  }
}

}  // namespace
