// The SNS Publish request of one SMS: its texts, its retry rule and the send itself.
#ifndef SNSSMS_PUBLISH_PUBLISH_H
#define SNSSMS_PUBLISH_PUBLISH_H

#include <functional>
#include <string>

namespace snssms {
namespace publish {

// The provider's service domain at the end of every endpoint host.
constexpr const char* kServiceDomain = "amazonaws.com";
// The SHA-256 of zero bytes: the payload hash of a GET without a body.
constexpr const char* kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The pause before a repeated attempt, in milliseconds.
constexpr int kRetryPauseMs = 2000;
// Attempts after the first one that timed out.
constexpr int kMaxRepeats = 3;

// What a send reads of the client's configuration.
struct Credentials {
  const std::string& accessKeyId;
  const std::string& secretAccessKey;
  const std::string& deliveryRoleArn;
  const std::string& region;
};

// Returns "sns.<region>.<service domain>".
std::string endpointHost(const std::string& region);
// Returns the five query parameters in name order, every name and value percent-encoded.
// Phone number and message count up to their first NUL byte.
std::string canonicalQueryString(const std::string& roleArn, const std::string& message,
                                 const std::string& phoneNumber);
// Returns the eight-line canonical request of the GET.
std::string canonicalRequest(const std::string& host, const std::string& queryString,
                             const std::string& amzDate);
// Returns the HTTPS URL of the request.
std::string requestUrl(const std::string& host, const std::string& roleArn,
                       const std::string& phoneNumber, const std::string& message);
// Returns the value of the Authorization header.
std::string authorizationValue(const std::string& accessKeyId, const std::string& dateStamp,
                               const std::string& region, const std::string& signature);
// Returns "name: value", formatted into a 1024-byte buffer, or built at full length when longer.
std::string headerLine(const char* name, const std::string& value);

// Performs once and repeats while the result is kTimedOut, at most kMaxRepeats times, pausing
// before each repeat and then calling prepareRepeat, whose non-zero result ends the loop with it.
// Returns the result of the last attempt.
int performWithRetry(const std::function<int()>& perform, const std::function<void()>& pause,
                     const std::function<int()>& prepareRepeat);

// Sends one SMS and returns its result code. On a failure status it stores the body in
// lastResponse and maps it with mapError.
int sendSms(const Credentials& credentials, const std::string& phoneNumber,
            const std::string& message, std::string& lastResponse,
            const std::function<int(const std::string&)>& mapError);

}  // namespace publish
}  // namespace snssms

#endif  // SNSSMS_PUBLISH_PUBLISH_H
