// The SigV4 stages and SigV4Context against the published SigV4 test suite, against vectors
// recorded from botocore for the service name sns, and at the date edges.
#include "signing/sigv4_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "signing/digest.h"

#ifndef SNSSMS_TEST_DATA_DIR
#error "SNSSMS_TEST_DATA_DIR must name the tests/data directory"
#endif

namespace snssms {
namespace {

using namespace std::string_literals;

const std::string kDataDir = std::string(SNSSMS_TEST_DATA_DIR) + "/sigv4/";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "cannot open " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the string value of "key" in a flat JSON object whose strings hold no escapes.
std::string jsonString(const std::string& json, const std::string& key) {
  const std::size_t name = json.find('"' + key + '"');
  if (name == std::string::npos) return "<missing " + key + ">";
  const std::size_t open = json.find('"', json.find(':', name) + 1);
  const std::size_t close = json.find('"', open + 1);
  const std::string value = json.substr(open + 1, close - open - 1);
  EXPECT_EQ(value.find('\\'), std::string::npos) << key;
  return value;
}

// ---------------------------------------------------------------------------------------------
// Date texts

struct DateCase {
  const char* name;
  std::int64_t seconds;
  const char* amzDate;
};

TEST(FormatDates, FormatsUtcWithFixedWidths) {
  const DateCase cases[] = {
      {"fields below 10 zero-padded", 1709622489, "20240305T070809Z"},
      {"one second before midnight", 1709683199, "20240305T235959Z"},
      {"midnight", 1709683200, "20240306T000000Z"},
      {"leap day", 1709208000, "20240229T120000Z"},
      {"test-suite timestamp", 1440938160, "20150830T123600Z"},
      {"past 2038", 2240611200, "20410101T000000Z"},
      {"epoch", 0, "19700101T000000Z"},
      {"last four-digit year", 253402300799, "99991231T235959Z"},
      // Out of the fixed-width range, and the -1 of a failed clock read: the epoch.
      {"failed clock read", -1, "19700101T000000Z"},
      {"before the epoch", -86400, "19700101T000000Z"},
      {"five-digit year", 253402300800, "19700101T000000Z"},
      {"largest value", INT64_MAX, "19700101T000000Z"},
      {"smallest value", INT64_MIN, "19700101T000000Z"},
  };
  for (const DateCase& c : cases) {
    const DateTexts dates = formatDates(c.seconds);
    EXPECT_EQ(dates.amzDate, c.amzDate) << c.name;
    EXPECT_EQ(dates.dateStamp, std::string(c.amzDate, 8)) << c.name;
  }
}

// Sets TZ for the life of the object and restores the previous value afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    hadValue_ = std::getenv("TZ") != nullptr;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadValue_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string saved_;
  bool hadValue_ = false;
};

TEST(FormatDates, IgnoresTheLocalTimeZone) {
  // POSIX form: a zone named UTCPLUSTEN, ten hours east of UTC, without daylight saving time.
  const ScopedTimeZone zone("UTCPLUSTEN-10");
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 6;
  local.tm_hour = 8;
  local.tm_isdst = 0;
  const std::time_t seconds = std::mktime(&local);
  ASSERT_EQ(seconds, 1709676000) << "TZ was not applied";
  EXPECT_EQ(formatDates(seconds).amzDate, "20240305T220000Z");
  EXPECT_EQ(formatDates(seconds).dateStamp, "20240305");
}

TEST(SigV4Context, CaptureTimeReadsTheClockAsUtc) {
  const ScopedTimeZone zone("UTCPLUSTEN-10");
  SigV4Context ctx;
  const std::time_t before = std::time(nullptr);
  const std::string returned = ctx.captureTime();
  const std::time_t after = std::time(nullptr);
  ASSERT_LE(before, after);
  bool matched = false;
  for (std::time_t t = before; t <= after && !matched; ++t) {
    matched = formatDates(t).amzDate == returned;
  }
  EXPECT_TRUE(matched) << returned << " is not a UTC time between the two clock reads";
  EXPECT_EQ(ctx.getAmzDate(), returned);
  EXPECT_EQ(ctx.getDateStamp(), returned.substr(0, 8));
}

// ---------------------------------------------------------------------------------------------
// The published SigV4 test suite (service name "service")

class SigV4TestSuite : public testing::TestWithParam<const char*> {};

TEST_P(SigV4TestSuite, StringToSignKeyChainAndSignature) {
  const std::string dir = kDataDir + "aws-signing-test-suite/" + GetParam() + "/";
  const std::string context = readFile(dir + "context.json");
  const std::string canonicalRequest = readFile(dir + "header-canonical-request.txt");
  const std::string expectedStringToSign = readFile(dir + "header-string-to-sign.txt");
  const std::string expectedSignature = readFile(dir + "header-signature.txt");
  ASSERT_FALSE(canonicalRequest.empty());

  // "2015-08-30T12:36:00Z" -> "20150830T123600Z".
  std::string amzDate;
  for (const char c : jsonString(context, "timestamp")) {
    if (c != '-' && c != ':') amzDate += c;
  }
  const std::string dateStamp = amzDate.substr(0, 8);
  const std::string region = jsonString(context, "region");
  const std::string service = jsonString(context, "service");
  const std::string secret = jsonString(context, "secret_access_key");

  EXPECT_EQ(buildStringToSign(canonicalRequest, amzDate, dateStamp, region, service),
            expectedStringToSign);
  // The key chain on its own, over the suite's string to sign.
  const std::string key = deriveSigningKey(secret, dateStamp, region, service);
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(signatureHex(key, expectedStringToSign), expectedSignature);
}

const char* const kSuiteCases[] = {
    "get-header-key-duplicate",
    "get-header-value-multiline",
    "get-header-value-order",
    "get-header-value-trim",
    "get-relative-normalized",
    "get-relative-relative-normalized",
    "get-relative-relative-unnormalized",
    "get-relative-unnormalized",
    "get-slash-dot-slash-normalized",
    "get-slash-dot-slash-unnormalized",
    "get-slash-normalized",
    "get-slash-pointless-dot-normalized",
    "get-slash-pointless-dot-unnormalized",
    "get-slash-unnormalized",
    "get-slashes-normalized",
    "get-slashes-unnormalized",
    "get-space-normalized",
    "get-space-unnormalized",
    "get-unreserved",
    "get-utf8",
    "get-vanilla",
    "get-vanilla-empty-query-key",
    "get-vanilla-query",
    "get-vanilla-query-order-encoded",
    "get-vanilla-query-order-key-case",
    "get-vanilla-query-unreserved",
    "get-vanilla-utf8-query",
    "get-vanilla-with-session-token",
};

std::string caseName(const testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Published, SigV4TestSuite, testing::ValuesIn(kSuiteCases), caseName);

// ---------------------------------------------------------------------------------------------
// Vectors recorded from botocore (service name "sns"), driven through the context

using Record = std::map<std::string, std::string>;

// Undoes the \\, \n and \xHH escapes of the vector file.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
    } else if (text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i + 1];
      ++i;
    }
  }
  return out;
}

std::vector<Record> readRecords(const std::string& path) {
  std::vector<Record> records;
  std::istringstream in(readFile(path));
  std::string line;
  Record current;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!current.empty()) records.push_back(current);
      current.clear();
    } else if (line[0] != '#') {
      const std::size_t eq = line.find(" = ");
      if (eq == std::string::npos) {
        current[line.substr(0, line.find(" ="))] = "";
      } else {
        current[line.substr(0, eq)] = unescape(line.substr(eq + 3));
      }
    }
  }
  if (!current.empty()) records.push_back(current);
  return records;
}

TEST(SigV4Context, MatchesBotocoreForSns) {
  const std::vector<Record> records = readRecords(kDataDir + "botocore-sns.txt");
  ASSERT_EQ(records.size(), 6u);
  for (const Record& r : records) {
    const std::string& name = r.at("name");
    SigV4Context ctx;
    EXPECT_EQ(ctx.setTime(std::stoll(r.at("seconds"))), r.at("amz_date")) << name;
    ctx.secretAccessKey = r.at("secret");
    ctx.region = r.at("region");
    ctx.canonicalRequest = r.at("canonical_request");
    EXPECT_EQ(ctx.computeSignature(), r.at("signature")) << name;
    EXPECT_EQ(ctx.signature, r.at("signature")) << name;
    EXPECT_EQ(ctx.stringToSign, r.at("string_to_sign")) << name;
    EXPECT_EQ(hexLower(ctx.signingKey), r.at("signing_key")) << name;
    EXPECT_EQ(ctx.getDateStamp(), r.at("amz_date").substr(0, 8)) << name;
    // The fields the caller owns are left as they were.
    EXPECT_EQ(ctx.secretAccessKey, r.at("secret")) << name;
    EXPECT_EQ(ctx.canonicalRequest, r.at("canonical_request")) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Context behaviour

TEST(SigV4Context, StartsEmptyButForTheRegion) {
  const SigV4Context ctx;
  EXPECT_EQ(ctx.region, "us-west-2");
  for (const std::string* field :
       {&ctx.signature, &ctx.canonicalRequest, &ctx.stringToSign, &ctx.secretAccessKey,
        &ctx.signingKey, &ctx.amzDate, &ctx.dateStamp}) {
    EXPECT_EQ(*field, "");
  }
  EXPECT_EQ(ctx.getAmzDate(), "");
  EXPECT_EQ(ctx.getDateStamp(), "");
}

// Fills a context with a fixed time, a secret and a minimal canonical request.
void fill(SigV4Context& ctx) {
  ctx.setTime(1709622489);
  ctx.secretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  ctx.canonicalRequest =
      "GET\n/\n\nhost:h\nx-amz-date:20240305T070809Z\n\nhost;x-amz-date\n" + sha256Hex("");
}

TEST(SigV4Context, StagesReturnWhatTheyStore) {
  SigV4Context ctx;
  fill(ctx);
  const std::string stringToSign = ctx.buildStringToSign();
  EXPECT_EQ(stringToSign, ctx.stringToSign);
  EXPECT_EQ(stringToSign.size(), 134u);
  // Three lines, then the hash with no line feed after it.
  EXPECT_EQ(stringToSign,
            "AWS4-HMAC-SHA256\n20240305T070809Z\n20240305/us-west-2/sns/aws4_request\n" +
                sha256Hex(ctx.canonicalRequest));
  const std::string key = ctx.deriveSigningKey();
  EXPECT_EQ(key, ctx.signingKey);
  EXPECT_EQ(key, deriveSigningKey(ctx.secretAccessKey, "20240305", "us-west-2", "sns"));
  EXPECT_TRUE(ctx.signature.empty());
}

TEST(SigV4Context, ComputeSignatureIsRepeatableAndLeavesTheDatesAlone) {
  SigV4Context ctx;
  fill(ctx);
  const std::string first = ctx.computeSignature();
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ctx.computeSignature(), first);
  EXPECT_EQ(ctx.amzDate, "20240305T070809Z");
  // A changed field is picked up on the next call: nothing is cached.
  ctx.region = "eu-west-1";
  EXPECT_NE(ctx.computeSignature(), first);
  EXPECT_NE(ctx.stringToSign.find("/eu-west-1/sns/"), std::string::npos);
}

TEST(SigV4Context, HashesTheCanonicalRequestUpToItsFirstNul) {
  SigV4Context whole;
  fill(whole);
  SigV4Context cut;
  fill(cut);
  cut.canonicalRequest += "\0trailing bytes"s;
  EXPECT_EQ(cut.computeSignature(), whole.computeSignature());
}

TEST(DeriveSigningKey, DependsOnEveryInput) {
  // The worked example of AWS's documentation for deriving a signing key.
  EXPECT_EQ(hexLower(deriveSigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830",
                                      "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  const std::string base = deriveSigningKey("secret", "20240305", "us-west-2", "sns");
  EXPECT_NE(deriveSigningKey("secret", "20240306", "us-west-2", "sns"), base);
  EXPECT_NE(deriveSigningKey("secret", "20240305", "us-east-1", "sns"), base);
  EXPECT_NE(deriveSigningKey("secreT", "20240305", "us-west-2", "sns"), base);
  EXPECT_NE(deriveSigningKey("secret", "20240305", "us-west-2", "sqs"), base);
  // An empty secret still gives a full key, from "AWS4" alone.
  EXPECT_EQ(deriveSigningKey("", "20240305", "us-west-2", "sns").size(), 32u);
}

}  // namespace
}  // namespace snssms
