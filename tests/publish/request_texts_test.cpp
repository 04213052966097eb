// The Publish request's texts for fixed inputs, byte for byte, and the retry rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publish/publish.h"
#include "snssms/IAWSsns.h"

namespace {

using namespace std::string_literals;
namespace publish = snssms::publish;

const std::string kRole = "arn:aws:iam::123456789012:role/SNSSuccessFeedback";
const std::string kEncodedRole = "arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2FSNSSuccessFeedback";

TEST(RequestTextsTest, CanonicalRequestIsByteExact) {
  const std::string host = publish::endpointHost("us-west-2");
  EXPECT_EQ(host, "sns.us-west-2.amazonaws.com");
  const std::string query = publish::canonicalQueryString(kRole, "Hello World", "+15555550100");
  EXPECT_EQ(query, "Action=Publish&DefaultSMSType=Transactional&DeliveryStatusIAMRole=" +
                       kEncodedRole + "&Message=Hello%20World&PhoneNumber=%2B15555550100");
  EXPECT_EQ(publish::canonicalRequest(host, query, "20240305T070809Z"),
            "GET\n/\n" + query +
                "\nhost:sns.us-west-2.amazonaws.com\nx-amz-date:20240305T070809Z\n\n"
                "host;x-amz-date\n"
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RequestTextsTest, UrlCarriesPhoneBeforeMessageAndEncodesEveryValue) {
  EXPECT_EQ(
      publish::requestUrl("sns.eu-west-1.amazonaws.com", kRole, "+15555550100", "a+b=c&d/e é"),
      "https://sns.eu-west-1.amazonaws.com?Action=Publish&DefaultSMSType=Transactional"
      "&DeliveryStatusIAMRole=" +
          kEncodedRole + "&PhoneNumber=%2B15555550100&Message=a%2Bb%3Dc%26d%2Fe%20%C3%A9");
}

TEST(RequestTextsTest, EmptyRoleIsSentAsAnEmptyParameter) {
  EXPECT_NE(publish::canonicalQueryString("", "m", "+1").find("DeliveryStatusIAMRole=&Message=m"),
            std::string::npos);
  EXPECT_NE(publish::requestUrl("h", "", "+1", "m").find("DeliveryStatusIAMRole=&PhoneNumber="),
            std::string::npos);
}

TEST(RequestTextsTest, InnerNulEndsPhoneAndMessageInBothPlaces) {
  const std::string query = publish::canonicalQueryString("r", "ab\0cd"s, "+1\0002"s);
  EXPECT_NE(query.find("&Message=ab&PhoneNumber=%2B1"), std::string::npos) << query;
  EXPECT_EQ(query.find('\0'), std::string::npos);
  const std::string url = publish::requestUrl("h", "r", "+1\0002"s, "ab\0cd"s);
  EXPECT_EQ(url.substr(url.find("&PhoneNumber=")), "&PhoneNumber=%2B1&Message=ab");
}

TEST(RequestTextsTest, HeaderLinesHaveTheirDocumentedLengths) {
  EXPECT_EQ(publish::headerLine("Action", "Publish"), "Action: Publish");
  EXPECT_EQ(publish::headerLine("Version", "2010-03-31").size(), 19u);
  EXPECT_EQ(publish::headerLine("x-amz-date", "20240305T070809Z").size(), 28u);

  const std::string signature(64, 'a');
  const std::string line = publish::headerLine(
      "Authorization",
      publish::authorizationValue("AKIAIOSFODNN7EXAMPLE", "20240305", "us-west-2", signature));
  EXPECT_EQ(line,
            "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240305/us-west-2/"
            "sns/aws4_request,SignedHeaders=host;x-amz-date,Signature=" +
                signature);
  EXPECT_EQ(line.size(), 204u);
}

TEST(RequestTextsTest, LongAuthorizationLineIsNeverCut) {
  const std::string key(850, 'K');
  const std::string region = "us-west-2";  // 859 bytes together: past a 1024-byte line
  const std::string line = publish::headerLine(
      "Authorization", publish::authorizationValue(key, "20240305", region, std::string(64, 'f')));
  EXPECT_EQ(line.size(), 175u + key.size() + region.size());
  EXPECT_EQ(line.substr(line.size() - 64), std::string(64, 'f'));
}

// One scripted run of the retry loop.
struct RetryCase {
  const char* what;
  std::vector<int> performResults;  // what each attempt answers, in order
  int prepareResult;                // what preparing a repeat answers
  int expectedResult;
  int expectedAttempts;
  int expectedPauses;
};

TEST(RetryTest, RepeatsOnlyTimeOutsAtMostThreeTimes) {
  const int timedOut = snssms::kTimedOut;
  const RetryCase cases[] = {
      {"success at once", {0}, 0, 0, 1, 0},
      {"two time-outs then success", {timedOut, timedOut, 0}, 0, 0, 3, 2},
      {"four time-outs", {timedOut, timedOut, timedOut, timedOut, 0}, 0, timedOut, 4, 3},
      {"other error is not repeated", {307}, 0, 307, 1, 0},
      {"time-out then refused connection", {timedOut, 307}, 0, 307, 2, 1},
      {"lost response record",
       {timedOut, 0},
       snssms::kNoResponseRecord,
       snssms::kNoResponseRecord,
       1,
       1},
  };
  for (const RetryCase& c : cases) {
    int attempts = 0;
    int pauses = 0;
    int prepared = 0;
    const int result = publish::performWithRetry(
        [&] { return c.performResults.at(attempts++); }, [&] { ++pauses; },
        [&] {
          ++prepared;
          EXPECT_EQ(prepared, pauses) << c.what << ": a repeat is prepared after its pause";
          return c.prepareResult;
        });
    EXPECT_EQ(result, c.expectedResult) << c.what;
    EXPECT_EQ(attempts, c.expectedAttempts) << c.what;
    EXPECT_EQ(pauses, c.expectedPauses) << c.what;
  }
}

}  // namespace
