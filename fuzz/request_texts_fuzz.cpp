// The Publish request's texts built from arbitrary configuration, arguments and clock values.
// Checks what the service relies on whatever the host passes:
//  - the canonical query string splits back into exactly the five parameters, whose decoded
//    values are the inputs up to their first NUL byte;
//  - behind the host, the URL holds only unreserved bytes, escapes and its fixed punctuation,
//    and carries the same five values;
//  - the canonical request has its eight lines when the region holds no line feed;
//  - the dates have their fixed forms and the signature is 64 lowercase hex digits;
//  - the Authorization line is whole: never cut at 1023 bytes.
// The host part comes from the region byte for byte; what a hostile region does to the URL is
// covered by the end-to-end tests, not here.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "percent_encoding.h"
#include "publish/publish.h"
#include "signing/sigv4_context.h"

using snssms::fuzz::isUnreserved;
using snssms::fuzz::upperHexValue;

namespace {

namespace publish = snssms::publish;

void require(bool condition) {
  if (!condition) std::abort();
}

// Returns the bytes a NUL-terminated reading of text sees.
std::string untilNul(const std::string& text) {
  return text.substr(0, text.find('\0'));
}

// Decodes a query value that must consist of unreserved bytes and uppercase escapes only.
std::string decodeStrict(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    require(c == '%' && i + 2 < value.size());
    const int high = upperHexValue(value[i + 1]);
    const int low = upperHexValue(value[i + 2]);
    require(high >= 0 && low >= 0);
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Requires query to be exactly the named parameters, in order, with the given decoded values.
void requireParameters(const std::string& query,
                       const std::vector<std::pair<std::string, std::string>>& expected) {
  const std::vector<std::string> pairs = split(query, '&');
  require(pairs.size() == expected.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::size_t equals = pairs[i].find('=');
    require(equals != std::string::npos);
    require(pairs[i].substr(0, equals) == expected[i].first);
    require(decodeStrict(pairs[i].substr(equals + 1)) == expected[i].second);
  }
}

bool isDigits(const std::string& text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

bool isLowerHex(const std::string& text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto seconds = provider.ConsumeIntegral<std::int64_t>();
  const std::string accessKeyId = provider.ConsumeRandomLengthString(1200);
  const std::string region = provider.ConsumeRandomLengthString(1200);
  const std::string role = provider.ConsumeRandomLengthString(600);
  const std::string phone = provider.ConsumeRandomLengthString(100);
  const std::string secret = provider.ConsumeRandomLengthString(200);
  const std::string message = provider.ConsumeRemainingBytesAsString();

  const std::string host = publish::endpointHost(region);
  require(host == "sns." + region + "." + publish::kServiceDomain);

  const std::string query = publish::canonicalQueryString(role, message, phone);
  requireParameters(query, {{"Action", "Publish"},
                            {"DefaultSMSType", "Transactional"},
                            {"DeliveryStatusIAMRole", untilNul(role)},
                            {"Message", untilNul(message)},
                            {"PhoneNumber", untilNul(phone)}});

  const std::string url = publish::requestUrl(host, role, phone, message);
  const std::string prefix = "https://" + host;
  require(url.compare(0, prefix.size(), prefix) == 0);
  const std::string rest = url.substr(prefix.size());
  require(!rest.empty() && rest[0] == '?');
  requireParameters(rest.substr(1), {{"Action", "Publish"},
                                     {"DefaultSMSType", "Transactional"},
                                     {"DeliveryStatusIAMRole", untilNul(role)},
                                     {"PhoneNumber", untilNul(phone)},
                                     {"Message", untilNul(message)}});

  snssms::SigV4Context context;
  const std::string amzDate = context.setTime(seconds);
  require(amzDate == context.getAmzDate());
  require(amzDate.size() == 16 && isDigits(amzDate, 0, 8) && amzDate[8] == 'T' &&
          isDigits(amzDate, 9, 6) && amzDate[15] == 'Z');
  const std::string dateStamp = context.getDateStamp();
  require(dateStamp == amzDate.substr(0, 8));

  const std::string request = publish::canonicalRequest(host, query, amzDate);
  if (host.find('\n') == std::string::npos) {
    const std::vector<std::string> lines = split(request, '\n');
    require(lines.size() == 8);
    require(lines[0] == "GET" && lines[1] == "/" && lines[2] == query);
    require(lines[3] == "host:" + host && lines[4] == "x-amz-date:" + amzDate);
    require(lines[5].empty() && lines[6] == "host;x-amz-date");
    require(lines[7] == publish::kEmptyPayloadHash);
  }

  context.secretAccessKey = secret;
  context.region = region;
  context.canonicalRequest = request;
  const std::string signature = context.computeSignature();
  require(signature.size() == 64 && isLowerHex(signature));
  require(context.computeSignature() == signature);

  require(publish::headerLine("Action", "Publish").size() == 15);
  require(publish::headerLine("Version", "2010-03-31").size() == 19);
  require(publish::headerLine("x-amz-date", amzDate).size() == 28);
  const std::string authorization =
      publish::authorizationValue(accessKeyId, dateStamp, region, signature);
  const std::string line = publish::headerLine("Authorization", authorization);
  if (accessKeyId.find('\0') == std::string::npos && region.find('\0') == std::string::npos) {
    require(line.size() == 175 + accessKeyId.size() + region.size());
    require(line.compare(line.size() - 64, 64, signature) == 0);
  } else {
    // A NUL byte ends the line where libcurl's list would end it.
    require(line == untilNul("Authorization: " + authorization));
  }
  return 0;
}
