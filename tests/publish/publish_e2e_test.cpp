// Sends through the built plug-in, loaded as a host loads it, to the local SNS endpoint over
// verified TLS behind a CONNECT proxy, under the service's real host name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/plugin_host.h"
#include "common/plugin_suite.h"
#include "support/endpoint.h"

namespace {

using namespace std::string_literals;
using snssms::test::base64;
using snssms::test::FdCapture;
using snssms::test::PluginHost;
using snssms::test::ProxyEnvironment;

const std::string kKey = snssms::test::kTestAccessKeyId;
const std::string kSecret = snssms::test::kTestSecretAccessKey;
// 4 + 886 characters make a key of 890 bytes, and the 9 of the region bring it to 899. It has its
// own secret, registered in SetUpTestSuite.
const std::string kLongKey = "AKIA" + std::string(886, 'L');  // 899 bytes with "us-west-2"
const std::string kPhone = "+15555550100";

// Raw HTTP answer with a body of its own length.
std::string answer(const std::string& statusLine, const std::string& body) {
  // statusLine comes without its line end. The length is computed from body, so libcurl knows
  // where the answer ends without waiting for the connection to close.
  return statusLine +
         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Builds a refusal in which only the code varies. The code is inserted without escaping, so it
// must be plain text with no markup characters.
std::string errorDocument(const std::string& code) {
  return "<ErrorResponse xmlns=\"http://sns.amazonaws.com/doc/2010-03-31/\"><Error><Type>Sender"
         "</Type><Code>" +
         code +
         "</Code><Message>scripted</Message></Error><RequestId>r</RequestId>"
         "</ErrorResponse>";
}

// The tests share one endpoint, which knows two key pairs. SetUp puts the configuration back but
// does not touch the client's last response, so a test that expects it unchanged reads it first.
class PublishTest : public snssms::test::PluginSuite {
 protected:
  static void SetUpTestSuite() {
    snssms::test::EndpointOptions options;
    options.credentials = {{kKey, kSecret}, {kLongKey, "long-key-secret"}};
    startSuite(options);
  }
  void SetUp() override {
    // The tests compare absolute counts of messages, requests and connections, so what an earlier
    // test left at the endpoint has to go first.
    endpoint().reset();
    ASSERT_EQ(client()->setConfig(SnsConfig{kKey, kSecret, "", "us-west-2"}), snssms::kSuccess);
  }

  // Sends with the plug-in's standard output captured; returns the result code.
  int send(const std::string& phone, const std::string& message, std::string* printed = nullptr) {
    FdCapture out(STDOUT_FILENO);
    const int result = client()->sendSms(phone, message, "ignored");
    if (printed != nullptr) *printed = out.text();
    return result;
  }
};

struct SuccessCase {
  const char* what;
  std::string message;
  std::string role;
  std::string region;  // empty: keep us-west-2
};

TEST_F(PublishTest, AcceptedMessagesArriveWithTheirExactBytes) {
  // The reserved characters would damage a form-encoded request if they were sent bare: & would
  // end the field, + would arrive as a blank and % would start an escape. The role with a blank, +
  // and & checks the same for that field.
  const SuccessCase cases[] = {
      {"ascii", "Your code is 123456", "", ""},
      {"blanks and reserved characters", "a b+c&d=e/f%g?h #i", "", ""},
      {"utf-8", "h\xC3\xA9llo w\xC3\xB6rld \xF0\x9F\x98\x80", "", ""},
      {"1600 characters", std::string(1600, 'm'), "", ""},
      {"role outside the unreserved set", "r", "arn:aws:iam::123456789012:role/sms feed+back=1&x",
       ""},
      {"non-default region", "hello eu", "arn:aws:iam::123456789012:role/Feedback", "eu-west-1"},
  };
  for (const SuccessCase& c : cases) {
    endpoint().reset();
    ASSERT_EQ(client()->setConfig(SnsConfig{kKey, kSecret, c.role, c.region}), 0);
    EXPECT_EQ(send(kPhone, c.message), snssms::kSuccess) << c.what;
    const auto messages = endpoint().messages();
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(messages[0].phone, kPhone) << c.what;
    EXPECT_EQ(messages[0].message, c.message) << c.what;
    EXPECT_EQ(messages[0].role, c.role) << c.what;
    EXPECT_EQ(messages[0].smsType, "Transactional") << c.what;
    EXPECT_EQ(messages[0].region, c.region.empty() ? "us-west-2" : c.region) << c.what;
  }
}

TEST_F(PublishTest, SuccessPrintsTheBodyAndKeepsTheLastRefusal) {
  // This refusal gives the last response a known value, so that the successful send below can be
  // shown to leave it alone.
  ASSERT_EQ(send("12345", "bad number"), snssms::kInvalidParameter);
  const std::string refusal = client()->getLastResponse();
  EXPECT_NE(refusal.find("<Code>InvalidParameter</Code>"), std::string::npos);
  EXPECT_EQ(client()->getLastResponse(), refusal);

  std::string printed;
  ASSERT_EQ(send(kPhone, "fine", &printed), snssms::kSuccess);
  EXPECT_EQ(printed.rfind("response----->", 0), 0u) << printed;
  // The refused message is not among the recorded ones, so index 0 is the accepted message, and
  // its id must be in the printed answer.
  EXPECT_NE(printed.find("<MessageId>" + endpoint().messages().at(0).id + "</MessageId>"),
            std::string::npos);
  EXPECT_EQ(client()->getLastResponse(), refusal);
}

TEST_F(PublishTest, MissingCredentialsSendNothing) {
  for (const SnsConfig& config :
       {SnsConfig{"", kSecret, "role", "us-west-2"}, SnsConfig{kKey, "", "role", "us-west-2"}}) {
    ASSERT_EQ(client()->setConfig(config), 0);
    EXPECT_EQ(send(kPhone, "hi"), snssms::kMissingCredentials);
  }
  // Counting connections rather than requests shows that the credentials are checked before the
  // network is used at all.
  EXPECT_EQ(endpoint().stats().connects, 0);
}

TEST_F(PublishTest, ServiceRefusalsMapToTheirCodes) {
  ASSERT_EQ(client()->setConfig(SnsConfig{"AKIAUNKNOWNKEY000000", kSecret, "", ""}), 0);
  EXPECT_EQ(send(kPhone, "hi"), snssms::kInvalidClientTokenId);
  EXPECT_NE(client()->getLastResponse().find("InvalidClientTokenId"), std::string::npos);

  // SignatureDoesNotMatch is not in the table, so its HTTP status comes through.
  ASSERT_EQ(client()->setConfig(SnsConfig{kKey, "wrong-secret", "", ""}), 0);
  EXPECT_EQ(send(kPhone, "hi"), 403);
  EXPECT_NE(client()->getLastResponse().find("SignatureDoesNotMatch"), std::string::npos);

  // The right secret is put back so that the empty message is the only thing left for the service
  // to refuse.
  ASSERT_EQ(client()->setConfig(SnsConfig{kKey, kSecret, "", ""}), 0);
  EXPECT_EQ(send(kPhone, ""), snssms::kInvalidParameter);
  EXPECT_TRUE(endpoint().messages().empty());
}

struct ScriptedCase {
  const char* what;
  std::string raw;  // the bytes the server answers
  int expected;
  bool storesBody;  // whether the answer reaches lastResponse
};

TEST_F(PublishTest, ScriptedAnswersAreJudgedByStatusAndDocument) {
  const std::string html = "<html><body><h1>500 Internal Server Error</h1></body></html>";
  const std::string unmapped = errorDocument("SomethingNew");
  // Success runs from 200 to 298, and the cases pin both ends with 199 and 299. Otherwise the
  // document decides: without one the result is kNoErrorDocument, even for a 500; a mapped code
  // gives its own number; an unmapped one gives the HTTP status. libcurl accepts the lower-case
  // "http/1.1", but the record only knows "HTTP/", so no status is stored and an unmapped code
  // ends as kUnmappedServiceError.
  const ScriptedCase cases[] = {
      {"200", answer("HTTP/1.1 200 OK", "<PublishResponse/>"), 0, false},
      {"298 is success", answer("HTTP/1.1 298 Odd", "ok"), 0, false},
      {"299 is a failure", answer("HTTP/1.1 299 Odd", unmapped), 299, true},
      {"500 with an html page", answer("HTTP/1.1 500 Internal Server Error", html),
       snssms::kNoErrorDocument, true},
      {"403 with an unmapped code", answer("HTTP/1.1 403 Forbidden", unmapped), 403, true},
      {"400 with a mapped code", answer("HTTP/1.1 400 Bad Request", errorDocument("NotFound")),
       snssms::kNotFound, true},
      {"throttling is not repeated",
       answer("HTTP/1.1 400 Bad Request", errorDocument("ThrottlingException")),
       snssms::kThrottling, true},
      {"interim 100 then 200",
       "HTTP/1.1 100 Continue\r\n\r\n" + answer("HTTP/1.1 200 OK", "<PublishResponse/>"), 0, false},
      // libcurl takes every 1xx as interim and waits for the final answer; 199 reaches the
      // judgement only when the final status line is one the record does not recognise.
      {"199 is a failure", "HTTP/1.1 199 Odd\r\n\r\n" + answer("http/1.1 200 OK", unmapped), 199,
       true},
      {"unrecognised status line, unmapped code", answer("http/1.1 200 OK", unmapped),
       snssms::kUnmappedServiceError, true},
      {"unrecognised status line, mapped code",
       answer("http/1.1 200 OK", errorDocument("InvalidParameter")), snssms::kInvalidParameter,
       true},
      {"unrecognised status line, no document", answer("http/1.1 200 OK", "fine"),
       snssms::kNoErrorDocument, true},
  };
  for (const ScriptedCase& c : cases) {
    endpoint().reset();
    const std::string before = client()->getLastResponse();
    // A fault is written as name=value pairs joined by &, so the raw answer with its line ends
    // travels as base64.
    endpoint().addFault("mode=raw&data=" + base64(c.raw));
    EXPECT_EQ(send(kPhone, "scripted"), c.expected) << c.what;
    // An answer that arrives is final whatever it says; only one request may be seen, for
    // throttling too.
    EXPECT_EQ(endpoint().stats().requests, 1) << c.what;
    if (c.storesBody) {
      // The body starts 4 bytes after the start of the last empty line. Searching from the end
      // matters for the answers with an interim part, which hold two empty lines; a scripted body
      // must therefore contain none.
      EXPECT_EQ(client()->getLastResponse(), c.raw.substr(c.raw.rfind("\r\n\r\n") + 4)) << c.what;
    } else {
      EXPECT_EQ(client()->getLastResponse(), before) << c.what;
    }
  }
}

TEST_F(PublishTest, BodyInManySmallPiecesIsStoredWhole) {
  const std::string body = errorDocument("MissingParameter");
  endpoint().addFault("mode=raw&piece=7&delay_ms=1&data=" +
                      base64(answer("HTTP/1.1 400 Bad Request", body)));
  std::string printed;
  EXPECT_EQ(send(kPhone, "pieces", &printed), snssms::kMissingParameter);
  EXPECT_EQ(client()->getLastResponse(), body);
  // The callback prints the growing body at each piece, so earlier lines hold only parts of it and
  // the whole body is searched for rather than compared.
  EXPECT_NE(printed.find("response----->" + body + "\n"), std::string::npos);
}

TEST_F(PublishTest, AnswerWithoutStatusLineIsALibcurlError) {
  const std::string before = client()->getLastResponse();
  endpoint().addFault("mode=raw&data=" + base64(errorDocument("InvalidParameter")));
  const int result = send(kPhone, "no status line");
  // The result is 300 plus libcurl's code, and the range leaves open which code it is. The
  // document holds a mapped code, yet it is neither judged nor stored, because the transfer itself
  // failed.
  EXPECT_GT(result, snssms::kCurlErrorBase);
  EXPECT_LT(result, 400);
  EXPECT_EQ(client()->getLastResponse(), before);
}

TEST_F(PublishTest, LongAuthorizationLineIsSentWhole) {
  ASSERT_EQ(client()->setConfig(SnsConfig{kLongKey, "long-key-secret", "", "us-west-2"}), 0);
  // The endpoint checks the signature, as the wrong-secret case shows, so a shortened
  // Authorization line could not succeed.
  EXPECT_EQ(send(kPhone, "long key"), snssms::kSuccess);
  ASSERT_EQ(endpoint().messages().size(), 1u);
}

TEST_F(PublishTest, TimedOutAttemptsAreRepeatedWithTheSameSignature) {
  // Two attempts that run into the 20 s time limit part-way through their body (50 bytes every
  // 5 s), then a refusal: the stored body holds the last attempt's bytes only.
  const std::string body = errorDocument("InvalidParameter");
  // The head takes 73 bytes, so the second 50-byte piece already reaches the body. All 673 bytes
  // need 14 pieces, while 20 s let through about five, so each slow attempt leaves some z bytes
  // behind before it times out.
  const std::string slow = answer("HTTP/1.1 400 Bad Request", std::string(600, 'z'));
  endpoint().addFault("mode=raw&piece=50&delay_ms=5000&count=2&data=" + base64(slow));
  // Faults are used up in the order they are added: the first covers attempts one and two, this
  // one answers the third.
  endpoint().addFault("mode=raw&data=" + base64(answer("HTTP/1.1 400 Bad Request", body)));
  EXPECT_EQ(send(kPhone, "retry"), snssms::kInvalidParameter);
  EXPECT_EQ(client()->getLastResponse(), body);
  const auto stats = endpoint().stats();
  EXPECT_EQ(stats.requests, 3);
  EXPECT_EQ(stats.connects, 3);  // every attempt opens a new connection

  const auto heads = endpoint().requestHeads();
  ASSERT_EQ(heads.size(), 3u);
  // Returns the line from its leading CRLF up to the next one, or an empty string if the header is
  // missing. The leading CRLF keeps the name from matching inside another line, and start + 2
  // steps over it so that the search finds the end of the line.
  auto headerOf = [](const std::string& head, const std::string& name) {
    const auto start = head.find("\r\n" + name + ": ");
    return start == std::string::npos ? std::string()
                                      : head.substr(start, head.find("\r\n", start + 2) - start);
  };
  for (const std::string& head : heads) {
    EXPECT_EQ(headerOf(head, "x-amz-date"), headerOf(heads[0], "x-amz-date"));
    EXPECT_EQ(headerOf(head, "Authorization"), headerOf(heads[0], "Authorization"));
    // Two missing headers would compare equal above, so the signature must also be present.
    EXPECT_FALSE(headerOf(head, "Authorization").empty());
  }
}

TEST_F(PublishTest, FourTimeOutsGiveUp) {
  const std::string before = client()->getLastResponse();
  // Four stalls cover the first attempt and its three repeats. Each one runs into the 20 s limit,
  // so this test takes over a minute.
  endpoint().addFault("mode=stall&count=4");
  EXPECT_EQ(send(kPhone, "stalled"), snssms::kTimedOut);
  EXPECT_EQ(endpoint().stats().requests, 4);
  EXPECT_EQ(client()->getLastResponse(), before);
}

// Uses its own host and proxy setting instead of the fixture, whose endpoint would accept the
// connection.
TEST(PublishConnectionTest, RefusedConnectionEndsAfterOneAttempt) {
  PluginHost host;
  // A port that was free a moment ago: nothing listens there.
  ProxyEnvironment proxy("http://127.0.0.1:1");
  IAWSsns* client = host.client();
  ASSERT_EQ(client->setConfig(SnsConfig{kKey, kSecret, "", ""}), 0);
  FdCapture quiet(STDOUT_FILENO);
  EXPECT_EQ(client->sendSms(kPhone, "hi", ""), snssms::kCurlErrorBase + 7);  // couldn't connect
  EXPECT_EQ(client->getLastResponse(), "");
}

}  // namespace
