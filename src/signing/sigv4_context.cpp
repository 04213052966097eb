#include "signing/sigv4_context.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "signing/digest.h"

namespace snssms {
namespace {

// The service name in the credential scope and the key chain of every SNS request.
constexpr char kService[] = "sns";

// 9999-12-31T23:59:59Z: the last instant whose year has four digits.
constexpr std::int64_t kLastFourDigitYear = 253402300799;

// Formats fields into the two texts; returns false if a text does not come out at its fixed
// width (16 and 8 characters).
bool formatFields(const std::tm& fields, DateTexts& out) {
  char buffer[20];
  const auto year = static_cast<unsigned>(fields.tm_year + 1900);
  const auto month = static_cast<unsigned>(fields.tm_mon + 1);
  const auto day = static_cast<unsigned>(fields.tm_mday);
  int n = std::snprintf(buffer, sizeof buffer, "%u%02u%02uT%02u%02u%02uZ", year, month, day,
                        static_cast<unsigned>(fields.tm_hour), static_cast<unsigned>(fields.tm_min),
                        static_cast<unsigned>(fields.tm_sec));
  if (n != 16) return false;
  out.amzDate.assign(buffer, 16);
  n = std::snprintf(buffer, sizeof buffer, "%u%02u%02u", year, month, day);
  if (n != 8) return false;
  out.dateStamp.assign(buffer, 8);
  return true;
}

}  // namespace

DateTexts formatDates(std::int64_t secondsSinceEpoch) {
  // Only 1970-01-01T00:00:00Z to 9999-12-31T23:59:59Z give the fixed-width forms. Anything
  // else, including the -1 that time() returns when the clock cannot be read, is formatted as
  // the epoch: the texts keep their fixed widths, and the service refuses the request for its
  // date instead of receiving malformed texts.
  if (secondsSinceEpoch < 0 || secondsSinceEpoch > kLastFourDigitYear ||
      secondsSinceEpoch > std::numeric_limits<std::time_t>::max()) {
    secondsSinceEpoch = 0;
  }
  const auto seconds = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm fields{};
  DateTexts out;
  if (gmtime_r(&seconds, &fields) != nullptr && formatFields(fields, out)) return out;
  return DateTexts{"19700101T000000Z", "19700101"};
}

std::string buildStringToSign(const std::string& canonicalRequest, const std::string& amzDate,
                              const std::string& dateStamp, const std::string& region,
                              const std::string& service) {
  // The canonical request is hashed as a NUL-terminated text: up to its first NUL byte.
  const std::string hash = sha256Hex(std::string(canonicalRequest.c_str()));
  std::string out;
  out += "AWS4-HMAC-SHA256\n";
  out += amzDate;
  out += '\n';
  out += dateStamp;
  out += '/';
  out += region;
  out += '/';
  out += service;
  out += "/aws4_request\n";
  out += hash;
  return out;
}

std::string deriveSigningKey(const std::string& secretAccessKey, const std::string& dateStamp,
                             const std::string& region, const std::string& service) {
  std::string secretKey = "AWS4" + secretAccessKey;
  std::string dateKey = hmacSha256(secretKey, dateStamp);
  secureWipe(secretKey);
  std::string regionKey = hmacSha256(dateKey, region);
  secureWipe(dateKey);
  std::string serviceKey = hmacSha256(regionKey, service);
  secureWipe(regionKey);
  std::string signingKey = hmacSha256(serviceKey, "aws4_request");
  secureWipe(serviceKey);
  return signingKey;
}

std::string signatureHex(const std::string& signingKey, const std::string& stringToSign) {
  return hexLower(hmacSha256(signingKey, stringToSign));
}

SigV4Context::~SigV4Context() {
  secureWipe(secretAccessKey);
  secureWipe(signingKey);
}

std::string SigV4Context::captureTime() {
  // One reading of the clock; a failed reading (-1) becomes the epoch in formatDates.
  return setTime(static_cast<std::int64_t>(std::time(nullptr)));
}

std::string SigV4Context::setTime(std::int64_t secondsSinceEpoch) {
  DateTexts dates = formatDates(secondsSinceEpoch);
  amzDate = std::move(dates.amzDate);
  dateStamp = std::move(dates.dateStamp);
  return amzDate;
}

std::string SigV4Context::buildStringToSign() {
  stringToSign = snssms::buildStringToSign(canonicalRequest, amzDate, dateStamp, region, kService);
  return stringToSign;
}

std::string SigV4Context::deriveSigningKey() {
  std::string key = snssms::deriveSigningKey(secretAccessKey, dateStamp, region, kService);
  secureWipe(signingKey);
  signingKey = std::move(key);
  return signingKey;
}

std::string SigV4Context::computeSignature() {
  buildStringToSign();
  std::string keyCopy = deriveSigningKey();
  secureWipe(keyCopy);
  signature = signatureHex(signingKey, stringToSign);
  return signature;
}

}  // namespace snssms
