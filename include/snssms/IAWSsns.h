// Public interface of the sns-sms plug-in: the client interface, its configuration record,
// the result codes and the one exported entry point.
//
// A host loads the shared library, looks up getInter by its plain name, configures the
// returned object with setConfig and sends with sendSms. The host never deletes the object;
// it lives until the library is unloaded. Call the object from one thread at a time.
#ifndef SNSSMS_IAWSSNS_H
#define SNSSMS_IAWSSNS_H

#include <cstdint>
#include <string>

#if defined(_WIN32)
#if defined(SNSSMS_BUILDING_LIBRARY)
#define SNSSMS_API __declspec(dllexport)
#else
#define SNSSMS_API __declspec(dllimport)
#endif
#else
#define SNSSMS_API __attribute__((visibility("default")))
#endif

// The configuration a host hands to setConfig. The field order is part of the binary
// interface with hosts and must not change.
struct SnsConfig {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string deliveryRoleArn;
  // The region, for example "eu-west-1". An empty region keeps the one configured before.
  std::string region;
};

// The client interface. The order of the virtual operations is part of the binary interface
// with hosts: nothing may be added between them, removed or moved.
class IAWSsns {
 public:
  virtual ~IAWSsns() {}
  // Returns a copy of the body of the last answer the service refused (empty if none).
  virtual std::string getLastResponse() = 0;
  // Does nothing and always returns snssms::kUnsupported.
  virtual int unsupportedCall(std::string first, std::string second) = 0;
  // Sends one SMS text to a phone number in E.164 form and returns a result code; the third
  // text is not read.
  virtual int sendSms(std::string phoneNumber, std::string message, std::string unused) = 0;
  // Stores the configuration and returns snssms::kSuccess.
  virtual int setConfig(SnsConfig config) = 0;
};

// Returns the one client object of the process, creating it on the first call.
extern "C" SNSSMS_API IAWSsns* getInter();

namespace snssms {

// Result codes. 0 is success; the rest name what failed.
constexpr std::int32_t kSuccess = 0;
// The transfer had no response record to fill.
constexpr std::int32_t kNoResponseRecord = 1;
// libcurl gave no transfer handle.
constexpr std::int32_t kNoTransferHandle = 2;
// A request header line could not be added to libcurl's header list.
constexpr std::int32_t kHeaderListFailed = 3;
// The access key id or the secret access key is empty; nothing was sent.
constexpr std::int32_t kMissingCredentials = 4;
// The operation is not supported.
constexpr std::int32_t kUnsupported = 5;
// libcurl's own result code n is reported as kCurlErrorBase + n.
constexpr std::int32_t kCurlErrorBase = 300;
// Every attempt of the send timed out (kCurlErrorBase + CURLE_OPERATION_TIMEDOUT).
constexpr std::int32_t kTimedOut = 328;
// Service error codes of a refused request.
constexpr std::int32_t kEndpointDisabled = 701;
constexpr std::int32_t kInvalidParameter = 702;
constexpr std::int32_t kAuthorizationError = 703;
constexpr std::int32_t kNotFound = 704;
constexpr std::int32_t kIncompleteSignature = 705;
constexpr std::int32_t kAccessDenied = 706;
constexpr std::int32_t kInvalidParameterValue = 708;
constexpr std::int32_t kInvalidQueryParameter = 709;
constexpr std::int32_t kMissingAction = 710;
constexpr std::int32_t kMissingParameter = 711;
constexpr std::int32_t kRequestExpired = 712;
constexpr std::int32_t kThrottling = 713;
constexpr std::int32_t kValidationError = 714;
constexpr std::int32_t kPlatformApplicationDisabled = 715;
constexpr std::int32_t kInvalidClientTokenId = 716;
constexpr std::int32_t kMalformedQueryString = 717;
constexpr std::int32_t kServiceUnavailable = 718;
// InternalFailure and InvalidAction share this code.
constexpr std::int32_t kInternalFailure = 719;
// An error document whose code is not in the table. A send reports the HTTP status instead.
constexpr std::int32_t kUnmappedServiceError = 720;
// A refusal without a usable error document.
constexpr std::int32_t kNoErrorDocument = 900;

// Returns a short English text that says what a result code of sendSms means. Codes from 301
// up may also be an HTTP status passed on unchanged; the text says so.
inline const char* resultCodeMeaning(std::int32_t code) {
  switch (code) {
    case kSuccess: return "the service accepted the message";
    case kNoResponseRecord: return "internal error: the transfer had no response record";
    case kNoTransferHandle: return "libcurl could not create a transfer handle";
    case kHeaderListFailed: return "a request header line could not be added";
    case kMissingCredentials: return "the access key id or the secret access key is empty";
    case kUnsupported: return "the operation is not supported";
    case kTimedOut: return "every attempt timed out";
    case kEndpointDisabled: return "the service refused: EndpointDisabled";
    case kInvalidParameter: return "the service refused: InvalidParameter";
    case kAuthorizationError: return "the service refused: AuthorizationError";
    case kNotFound: return "the service refused: NotFound";
    case kIncompleteSignature: return "the service refused: IncompleteSignature";
    case kAccessDenied: return "the service refused: AccessDeniedException";
    case kInvalidParameterValue: return "the service refused: InvalidParameterValue";
    case kInvalidQueryParameter: return "the service refused: InvalidQueryParameter";
    case kMissingAction: return "the service refused: MissingAction";
    case kMissingParameter: return "the service refused: MissingParameter";
    case kRequestExpired: return "the service refused: RequestExpired";
    case kThrottling: return "the service refused: ThrottlingException";
    case kValidationError: return "the service refused: ValidationError";
    case kPlatformApplicationDisabled: return "the service refused: PlatformApplicationDisabled";
    case kInvalidClientTokenId: return "the service refused: InvalidClientTokenId";
    case kMalformedQueryString: return "the service refused: MalformedQueryString";
    case kServiceUnavailable: return "the service refused: ServiceUnavailable";
    case kInternalFailure: return "the service refused: InternalFailure or InvalidAction";
    case kUnmappedServiceError: return "the service refused with an error code outside the table";
    case kNoErrorDocument: return "the service refused without an error document";
    default: break;
  }
  if (code > kCurlErrorBase && code < 400) return "a libcurl error (code minus 300), or that HTTP status";
  if (code >= 100 && code < 600) return "the service refused with this HTTP status";
  return "unknown result code";
}

}  // namespace snssms

#endif  // SNSSMS_IAWSSNS_H
