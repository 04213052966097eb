// The per-request AWS Signature Version 4 signing context, and the pure stages it is made of.
#ifndef SNSSMS_SIGNING_SIGV4_CONTEXT_H
#define SNSSMS_SIGNING_SIGV4_CONTEXT_H

#include <cstdint>
#include <string>

namespace snssms {

// The two date texts of one request, both in UTC.
struct DateTexts {
  std::string amzDate;    // YYYYMMDDTHHMMSSZ
  std::string dateStamp;  // YYYYMMDD
};

// Returns the date texts for a count of seconds since 1970-01-01 00:00:00 UTC, converted to
// UTC whatever the process's time zone. A count outside 1970-01-01T00:00:00Z to
// 9999-12-31T23:59:59Z (such as the -1 of a failed clock read), or one the conversion rejects,
// gives the epoch, 19700101T000000Z and 19700101, so the texts always have their fixed widths.
DateTexts formatDates(std::int64_t secondsSinceEpoch);

// Returns the SigV4 string to sign for a canonical request (hashed up to its first NUL).
std::string buildStringToSign(const std::string& canonicalRequest, const std::string& amzDate,
                              const std::string& dateStamp, const std::string& region,
                              const std::string& service);

// Returns the 32-byte signing key derived from the secret through date, region and service.
std::string deriveSigningKey(const std::string& secretAccessKey, const std::string& dateStamp,
                             const std::string& region, const std::string& service);

// Returns HMAC-SHA256 of stringToSign under signingKey as 64 lowercase hex characters.
std::string signatureHex(const std::string& signingKey, const std::string& stringToSign);

// Signs one SNS request. The caller sets secretAccessKey, region and canonicalRequest; the
// operations fill the rest. The secret and the derived key are wiped on destruction.
class SigV4Context {
 public:
  SigV4Context() = default;
  ~SigV4Context();
  SigV4Context(const SigV4Context&) = delete;
  SigV4Context& operator=(const SigV4Context&) = delete;

  // Reads the clock once, sets amzDate and dateStamp from it and returns amzDate. If the clock
  // cannot be read, the dates are those of the epoch (see formatDates).
  std::string captureTime();
  // Sets amzDate and dateStamp from a given time; captureTime uses it with the clock's time.
  std::string setTime(std::int64_t secondsSinceEpoch);
  std::string getAmzDate() const { return amzDate; }
  std::string getDateStamp() const { return dateStamp; }
  // Sets stringToSign from the canonical request, the dates and the region; returns it.
  std::string buildStringToSign();
  // Sets signingKey from the secret, the date and the region; returns it.
  std::string deriveSigningKey();
  // Builds the string to sign and the key afresh, sets signature and returns it.
  std::string computeSignature();

  std::string signature;
  std::string canonicalRequest;
  std::string stringToSign;
  std::string secretAccessKey;
  std::string signingKey;
  std::string amzDate;
  std::string dateStamp;
  std::string region = "us-west-2";
};

}  // namespace snssms

#endif  // SNSSMS_SIGNING_SIGV4_CONTEXT_H
