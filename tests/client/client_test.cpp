// The client object's non-sending operations and the mapping of service error documents.
#include <gtest/gtest.h>

#include <string>

#include "client/sns.h"

namespace {

using namespace std::string_literals;

// Order follows the parameters: key, secret, role, region. All four are strings, so a swapped pair
// would still compile. Taking them by value and moving them spares the megabyte texts below an
// extra copy.
SnsConfig config(std::string key, std::string secret, std::string role, std::string region) {
  return SnsConfig{std::move(key), std::move(secret), std::move(role), std::move(region)};
}

TEST(SnsConfigTest, NewObjectHoldsDefaultRegionAndEmptyTexts) {
  Sns sns;
  EXPECT_EQ(sns.configuredRegion(), "us-west-2");
  EXPECT_EQ(sns.configuredAccessKeyId(), "");
  EXPECT_EQ(sns.configuredSecretAccessKey(), "");
  EXPECT_EQ(sns.configuredRoleArn(), "");
  EXPECT_EQ(sns.getLastResponse(), "");
}

// Each field gets a different text, so two fields stored in each other's place would fail a
// comparison.
TEST(SnsConfigTest, FieldsLandWhereTheyBelongAndEmptyRegionKeepsTheLastOne) {
  Sns sns;
  EXPECT_EQ(sns.setConfig(config("AKID", "SECRET", "arn:role", "")), 0);
  EXPECT_EQ(sns.configuredAccessKeyId(), "AKID");
  EXPECT_EQ(sns.configuredSecretAccessKey(), "SECRET");
  EXPECT_EQ(sns.configuredRoleArn(), "arn:role");
  EXPECT_EQ(sns.configuredRegion(), "us-west-2");

  EXPECT_EQ(sns.setConfig(config("K2", "S2", "R2", "eu-west-1")), 0);
  EXPECT_EQ(sns.configuredRegion(), "eu-west-1");
  // The region was set to eu-west-1 just before, so this tells keeping the last region apart from
  // falling back to the us-west-2 default.
  EXPECT_EQ(sns.setConfig(config("K3", "S3", "R3", "")), 0);
  EXPECT_EQ(sns.configuredRegion(), "eu-west-1");
  // Taken byte for byte, whatever its form.
  EXPECT_EQ(sns.setConfig(config("K", "S", "R", "a b\0c"s)), 0);
  // The s suffix makes a five-character string. As a plain literal the comparison text would end
  // at the NUL, after "a b".
  EXPECT_EQ(sns.configuredRegion(), "a b\0c"s);
}

TEST(SnsConfigTest, EmptyKeysReplaceEarlierOnesAndTheSendThenRefuses) {
  Sns sns;
  ASSERT_EQ(sns.setConfig(config("AKID", "SECRET", "role", "eu-west-1")), 0);
  // An empty access key id overwrites AKID, while the empty region in the same call leaves
  // eu-west-1 in place.
  EXPECT_EQ(sns.setConfig(config("", "SECRET", "role", "")), 0);
  EXPECT_EQ(sns.configuredAccessKeyId(), "");
  EXPECT_EQ(sns.sendSms("+15550100", "hi", ""), snssms::kMissingCredentials);

  EXPECT_EQ(sns.setConfig(config("AKID", "", "", "")), 0);
  EXPECT_EQ(sns.configuredSecretAccessKey(), "");
  EXPECT_EQ(sns.configuredRoleArn(), "");
  // The other half of the pair: here the id is present and the secret is empty. The non-empty
  // third argument does not change the answer.
  EXPECT_EQ(sns.sendSms("+15550100", "hi", "anything"), snssms::kMissingCredentials);

  EXPECT_EQ(sns.setConfig(config("", "", "", "")), 0);
  // Three calls with an empty region have passed since eu-west-1 was set.
  EXPECT_EQ(sns.configuredRegion(), "eu-west-1");
  EXPECT_EQ(sns.getLastResponse(), "");
}

TEST(SnsConfigTest, MegabyteTextsAndInnerNulsAreStoredWhole) {
  Sns sns;
  // 1 << 20 is 1,048,576 characters. The secret is seven characters with a NUL at index 2, so
  // storing it through a C string would leave just "se".
  const std::string big(1 << 20, 'k');
  const std::string withNul = "se\0cret"s;
  EXPECT_EQ(sns.setConfig(config(big, withNul, big, big)), 0);
  EXPECT_EQ(sns.configuredAccessKeyId(), big);
  EXPECT_EQ(sns.configuredSecretAccessKey(), withNul);
  EXPECT_EQ(sns.configuredRegion(), big);
}

TEST(SnsUnsupportedCallTest, AlwaysAnswersFiveAndChangesNothing) {
  Sns sns;
  ASSERT_EQ(sns.setConfig(config("K", "S", "R", "ap-south-1")), 0);
  // The first element is spelled out as std::pair because the braced ones after it have no type of
  // their own to deduce. The last pair joins a long text with two raw bytes, NUL and 0xFF.
  for (const auto& [first, second] :
       {std::pair{""s, ""s}, {"a"s, "b"s}, {std::string(100000, 'x'), "\0\xff"s}}) {
    EXPECT_EQ(sns.unsupportedCall(first, second), snssms::kUnsupported);
  }
  EXPECT_EQ(sns.configuredRegion(), "ap-south-1");
  EXPECT_EQ(sns.configuredAccessKeyId(), "K");
  EXPECT_EQ(sns.getLastResponse(), "");
}

// The body is a std::string, not a C string, so a row can carry an inner NUL.
struct MappingCase {
  const char* what;
  std::string body;
  int expected;
};

// The code is inserted without escaping or trimming, so blanks and line breaks in it reach the
// mapping as they are.
std::string errorDocument(const std::string& code) {
  return "<ErrorResponse><Error><Type>Sender</Type><Code>" + code +
         "</Code><Message>m</Message></Error></ErrorResponse>";
}

// Expected results fall into three groups: 701 to 719 for a known code, 720 for a code that was
// found but matches no entry, and 900 when no code can be cut out of the body. An empty code still
// counts as found, hence 720. With </Code> ahead of <Code> the result is 900, although a complete
// pair follows.
TEST(MapServiceErrorTest, BodiesMapToTheirCodes) {
  const MappingCase cases[] = {
      {"table entry", errorDocument("AccessDeniedException"), 706},
      {"table entry", errorDocument("IncompleteSignature"), 705},
      {"table entry", errorDocument("EndpointDisabled"), 701},
      {"whole-text match, not prefix", errorDocument("InvalidParameter"), 702},
      {"longer code is its own entry", errorDocument("InvalidParameterValue"), 708},
      {"table entry", errorDocument("AuthorizationError"), 703},
      {"table entry", errorDocument("NotFound"), 704},
      {"table entry", errorDocument("InvalidQueryParameter"), 709},
      {"table entry", errorDocument("MissingAction"), 710},
      {"table entry", errorDocument("MissingParameter"), 711},
      {"table entry", errorDocument("RequestExpired"), 712},
      {"table entry", errorDocument("ThrottlingException"), 713},
      {"table entry", errorDocument("ValidationError"), 714},
      {"table entry", errorDocument("PlatformApplicationDisabled"), 715},
      {"table entry", errorDocument("InvalidClientTokenId"), 716},
      {"table entry", errorDocument("MalformedQueryString"), 717},
      {"table entry", errorDocument("ServiceUnavailable"), 718},
      {"shared 719", errorDocument("InternalFailure"), 719},
      {"shared 719", errorDocument("InvalidAction"), 719},
      {"case matters", errorDocument("throttlingexception"), 720},
      {"leading blank", errorDocument(" ThrottlingException"), 720},
      {"trailing line break", errorDocument("ThrottlingException\n"), 720},
      {"prefix of an entry", errorDocument("Invalid"), 720},
      {"empty code", errorDocument(""), 720},
      {"unknown code", errorDocument("SignatureDoesNotMatch"), 720},
      {"no <Error>", "<Code>InvalidParameter</Code>", 900},
      {"empty body", "", 900},
      {"html page", "<html><body>502 Bad Gateway</body></html>", 900},
      {"no <Code>", "<Error></Code>", 900},
      {"no </Code>", "<Error><Code>InvalidParameter", 900},
      {"</Code> before <Code>", "<Error></Code><Code>InvalidParameter</Code>", 900},
      {"only the first pair counts", "<Error><Code>NotFound</Code><Code>InvalidParameter</Code>",
       704},
      {"<Error> behind the code", "<Code>NotFound</Code><Error>", 704},
      {"tag with attributes is not found", "<Error><Code a=\"1\">NotFound</Code>", 900},
      {"opening tag with blank", "<Error><Code >NotFound</Code>", 900},
      {"character reference stays", "<Error><Code>Not&#70;ound</Code>", 720},
      {"inner NUL is part of the code", "<Error><Code>NotFound\0</Code>"s, 720},
      {"markers at the very end", "<Error><Code>", 900},
  };
  // One unconfigured const object serves all rows, so the mapping must need no credentials and
  // keep nothing from one body to the next.
  const Sns sns;
  for (const MappingCase& c : cases) {
    // Many rows share the same label, so the body is printed too, to identify the failing one.
    EXPECT_EQ(sns.mapServiceError(c.body), c.expected) << c.what << ": " << c.body;
  }
}

TEST(MapServiceErrorTest, LargeBodyIsSearchedToTheEnd) {
  // 8 << 20 is 8,388,608 blanks ahead of the document. A search that gave up earlier would find no
  // markers and return 900 instead of 711.
  std::string body(8 << 20, ' ');
  body += errorDocument("MissingParameter");
  EXPECT_EQ(Sns().mapServiceError(body), 711);
}

}  // namespace
