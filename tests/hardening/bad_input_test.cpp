// Bad input from the host, end to end through the built plug-in and the local endpoint:
// phone numbers and messages with NUL bytes, control bytes and invalid UTF-8, texts of a
// megabyte, configuration texts of megabytes, and regions that are no host label. Every send
// ends with a code; what the endpoint accepted is exactly what was sent; nothing crashes or
// leaks; the next normal send succeeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "common/plugin_host.h"
#include "common/plugin_suite.h"
#include "support/endpoint.h"

namespace {

using namespace std::string_literals;
using snssms::test::FdCapture;

constexpr int kCurl = snssms::kCurlErrorBase;
const std::string kKey = snssms::test::kTestAccessKeyId;
const std::string kSecret = snssms::test::kTestSecretAccessKey;
const std::string kPhone = "+15555550100";

std::string tail(const std::string& text, std::size_t count = 1500) {
  return text.size() <= count ? text : "..." + text.substr(text.size() - count);
}

// What one send did, as far as a test can see from outside the library.
struct Outcome {
  int result = 0;
  std::string trace;          // libcurl's verbose trace on standard error
  std::string connectTarget;  // host:port that libcurl asked the proxy for, if it got so far
  std::vector<std::string> heads;
};

class BadInputTest : public snssms::test::PluginSuite {
 protected:
  void SetUp() override { configure(SnsConfig{kKey, kSecret, "", "us-west-2"}); }

  void configure(SnsConfig config) { ASSERT_EQ(client()->setConfig(std::move(config)), 0); }

  Outcome send(const std::string& phone, const std::string& message) {
    endpoint().reset();
    Outcome outcome;
    {
      FdCapture trace(STDERR_FILENO);
      FdCapture out(STDOUT_FILENO);
      outcome.result = client()->sendSms(phone, message, "");
      outcome.trace = trace.text();
    }
    std::smatch match;
    static const std::regex kConnect("> CONNECT ([^ \r\n]*) HTTP/1\\.1");
    if (std::regex_search(outcome.trace, match, kConnect)) outcome.connectTarget = match[1];
    outcome.heads = endpoint().requestHeads();
    return outcome;
  }

  // The next normal send on the same object goes through.
  void expectNormalSendWorks(const std::string& what) {
    configure(SnsConfig{kKey, kSecret, "", "us-west-2"});
    const Outcome outcome = send(kPhone, "after " + what);
    EXPECT_EQ(outcome.result, snssms::kSuccess) << what << "\n" << tail(outcome.trace);
    EXPECT_EQ(endpoint().messages().size(), 1u) << what;
  }
};

struct ArrivalCase {
  const char* what;
  std::string phone, message;
  std::string arrivedPhone, arrivedMessage;  // what the service must record
};

TEST_F(BadInputTest, OddBytesArriveExactlyUpToTheFirstNul) {
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls += "\x7f";
  const std::string invalidUtf8 = "\xff\xfe \xc3( \xe2\x82 \xed\xa0\x80 \xc0\xaf \x80";
  // The request head stays under 128 KiB: libcurl 7.88 sends no more than that of a head over
  // TLS and then waits until the time limit.
  const std::string big(100 * 1024, 'm');
  const ArrivalCase cases[] = {
      {"NUL in the message", kPhone, "ab\0cd"s, kPhone, "ab"},
      {"NUL in the phone number", kPhone + "\0"s + "99", "m", kPhone, "m"},
      {"control bytes", kPhone, controls, kPhone, controls},
      {"CR LF in the message", kPhone, "line\r\nX-Injected: 1\r\n\r\n", kPhone,
       "line\r\nX-Injected: 1\r\n\r\n"},
      {"invalid UTF-8", kPhone, invalidUtf8, kPhone, invalidUtf8},
      {"100 KB message", kPhone, big, kPhone, big},
  };
  for (const ArrivalCase& c : cases) {
    const Outcome outcome = send(c.phone, c.message);
    EXPECT_EQ(outcome.result, snssms::kSuccess) << c.what << "\n" << tail(outcome.trace);
    const auto messages = endpoint().messages();
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(messages[0].phone, c.arrivedPhone) << c.what;
    EXPECT_TRUE(messages[0].message == c.arrivedMessage) << c.what;
    // Whatever the texts hold, the request head has no line of its own making.
    ASSERT_EQ(outcome.heads.size(), 1u);
    EXPECT_EQ(outcome.heads[0].find("\r\nX-Injected"), std::string::npos) << c.what;
  }
}

struct CodeCase {
  const char* what;
  SnsConfig config;
  std::string message;
  int expected;
  bool connects;  // whether libcurl got as far as opening a connection
};

TEST_F(BadInputTest, MegabyteTextsEndWithACode) {
  const std::string mb(1024 * 1024, 'a');
  const std::string escaped3mb(3 * 1024 * 1024, ':');  // three bytes each in the URL
  const CodeCase cases[] = {
      // libcurl builds a request head of at most 1 MB and answers "out of memory" (27) for a
      // longer one, after it has connected and before it sends anything.
      {"1 MB message", {kKey, kSecret, "", ""}, mb, kCurl + 27, true},
      {"1 MB role", {kKey, kSecret, mb, ""}, "m", kCurl + 27, true},
      {"1 MB access key id", {"AKIA" + mb, kSecret, "", ""}, "m", kCurl + 27, true},
      // libcurl takes no URL over 8 MB: a bad argument (43), before anything is sent.
      {"3 MB message of escaped bytes", {kKey, kSecret, "", ""}, escaped3mb, kCurl + 43, false},
      {"3 MB role of escaped bytes", {kKey, kSecret, escaped3mb, ""}, "m", kCurl + 43, false},
      // A host name of a megabyte is a malformed URL (3).
      {"1 MB region", {kKey, kSecret, "", mb}, "m", kCurl + 3, false},
      // The secret only keys the MAC: a well-formed request that the service refuses.
      {"4 MB secret", {kKey, mb + mb + mb + mb, "", ""}, "m", 403, true},
  };
  for (const CodeCase& c : cases) {
    configure(c.config);
    const Outcome outcome = send(kPhone, c.message);
    EXPECT_EQ(outcome.result, c.expected) << c.what << "\n" << tail(outcome.trace);
    EXPECT_TRUE(endpoint().messages().empty()) << c.what;
    EXPECT_EQ(endpoint().stats().connects > 0, c.connects) << c.what;
    expectNormalSendWorks(c.what);
  }
}

struct RegionCase {
  const char* what;
  std::string region;
};

TEST_F(BadInputTest, RegionsThatAreNoPartOfAHostNameAreRefused) {
  // Each of these would make the URL name another host, port or path, and the signed request
  // (key id, phone number, message) would go there. They are refused before anything is sent.
  const RegionCase cases[] = {
      {"slash", "x.evil.example/"},
      {"question mark", "x.evil.example?"},
      {"hash", "x.evil.example#"},
      {"at sign: user info", "a@b"},
      {"user info and path", "u:p@x.evil.example/p"},
      {"port", "x.evil.example:444/"},
      {"blanks", "us west 2"},
      {"percent escape", "us%2Dwest-2"},
      {"CR LF", "us-west-2\r\nX-Injected: 1"},
      {"NUL", std::string("us-west-2\0x", 11)},
  };
  for (const RegionCase& c : cases) {
    configure(SnsConfig{kKey, kSecret, "", c.region});
    const Outcome outcome = send(kPhone, "region");
    EXPECT_EQ(outcome.result, kCurl + 3) << c.what << "\n" << tail(outcome.trace);
    EXPECT_TRUE(outcome.connectTarget.empty()) << c.what;
    EXPECT_TRUE(outcome.heads.empty()) << c.what;
    EXPECT_EQ(endpoint().stats().connects, 0) << c.what;
    expectNormalSendWorks(c.what);
  }
}

TEST_F(BadInputTest, AccessKeyIdWithALineBreakIsRefused) {
  // The access key id goes into the Authorization line as it is; a line break in it would end
  // that line and put a header line of the host's making on the wire.
  for (const std::string& key :
       {kKey + "\r\nX-Injected: 1", kKey + "\nX-Injected: 1", kKey + "\r"}) {
    configure(SnsConfig{key, kSecret, "", ""});
    const Outcome outcome = send(kPhone, "key");
    EXPECT_EQ(outcome.result, snssms::kHeaderListFailed) << tail(outcome.trace);
    EXPECT_TRUE(outcome.heads.empty());
    EXPECT_EQ(endpoint().stats().connects, 0);
    expectNormalSendWorks("access key id with a line break");
  }
}

}  // namespace
