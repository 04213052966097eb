/*
 * Maps the numeric result of a send to an outcome class, a name and a sentence, and an outcome to
 * an exit status. One table of fixed codes serves both the lookup of names and the printed list,
 * so an entry added there shows up in both. Codes missing from the table are sorted by range into
 * libcurl errors, HTTP statuses and unknown ones. Where the first two ranges overlap, the caller's
 * flag decides.
 */
#include "result_codes.h"

#include <curl/curl.h>

#include "snssms/IAWSsns.h"

namespace snssms::cli {
namespace {

struct NamedCode {
  int code;
  const char* name;
};

// Every fixed code of the plug-in with the name the tool shows for it.
constexpr NamedCode kNamedCodes[] = {
    {kSuccess, "Success"},
    {kNoResponseRecord, "NoResponseRecord"},
    {kNoTransferHandle, "NoTransferHandle"},
    {kHeaderListFailed, "HeaderListFailed"},
    {kMissingCredentials, "MissingCredentials"},
    {kUnsupported, "Unsupported"},
    {kTimedOut, "TimedOut"},
    {kEndpointDisabled, "EndpointDisabled"},
    {kInvalidParameter, "InvalidParameter"},
    {kAuthorizationError, "AuthorizationError"},
    {kNotFound, "NotFound"},
    {kIncompleteSignature, "IncompleteSignature"},
    {kAccessDenied, "AccessDenied"},
    {kInvalidParameterValue, "InvalidParameterValue"},
    {kInvalidQueryParameter, "InvalidQueryParameter"},
    {kMissingAction, "MissingAction"},
    {kMissingParameter, "MissingParameter"},
    {kRequestExpired, "RequestExpired"},
    {kThrottling, "Throttling"},
    {kValidationError, "ValidationError"},
    {kPlatformApplicationDisabled, "PlatformApplicationDisabled"},
    {kInvalidClientTokenId, "InvalidClientTokenId"},
    {kMalformedQueryString, "MalformedQueryString"},
    {kServiceUnavailable, "ServiceUnavailable"},
    {kInternalFailure, "InternalFailure"},
    {kUnmappedServiceError, "UnmappedServiceError"},
    {kNoErrorDocument, "NoErrorDocument"},
};

// Returns null for a code outside the table, which describeResult() takes as the sign to go by
// ranges instead.
const char* fixedName(int code) {
  for (const NamedCode& entry : kNamedCodes) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

// Relies on the numeric order of the constants: any code placed between the two bounds counts as a
// refusal by the service.
bool isServiceCode(int code) {
  return (code >= kEndpointDisabled && code <= kUnmappedServiceError) || code == kNoErrorDocument;
}

}  // namespace

ResultInfo describeResult(int code, bool isHttpStatus) {
  if (code == kSuccess) return {Outcome::kAccepted, "Success", resultCodeMeaning(code)};
  // Has to come before the general lookup, which knows only the classes kRefused and kFailed.
  if (code == kMissingCredentials) {
    return {Outcome::kConfiguration, fixedName(code), resultCodeMeaning(code)};
  }
  // kTimedOut is held back although it has a name: its number lies in libcurl's range, so it may
  // be an HTTP status as well.
  if (const char* name = fixedName(code); name != nullptr && code != kTimedOut) {
    return {isServiceCode(code) ? Outcome::kRefused : Outcome::kFailed, name,
            resultCodeMeaning(code)};
  }
  const bool inCurlRange = code > kCurlErrorBase && code < 400;
  // With the base of 300, code 307 becomes libcurl's error 7 when isHttpStatus is false, and goes
  // on to the HTTP branch when it is true.
  if (inCurlRange && !isHttpStatus) {
    const int curlCode = code - kCurlErrorBase;
    std::string meaning = "libcurl error " + std::to_string(curlCode) + ": " +
                          curl_easy_strerror(static_cast<CURLcode>(curlCode));
    if (code == kTimedOut) meaning = "every attempt timed out (" + meaning + ")";
    return {Outcome::kFailed, code == kTimedOut ? "TimedOut" : "CurlError", meaning};
  }
  // Codes from 400 to 599 that the table does not name arrive here whatever isHttpStatus says.
  if (code >= 100 && code < 600) {
    return {Outcome::kRefused, "HttpStatus",
            "the service refused with HTTP status " + std::to_string(code) +
                " and an error code the plug-in does not know"};
  }
  return {Outcome::kFailed, "Unknown", resultCodeMeaning(code)};
}

int exitStatusFor(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAccepted:
      return kExitOk;
    case Outcome::kRefused:
      return kExitRefused;
    case Outcome::kConfiguration:
      return kExitConfiguration;
    case Outcome::kFailed:
      // Leaves the switch for the return below, which also catches a value outside the
      // enumeration.
      break;
  }
  return kExitFailed;
}

void printCodeTable(std::FILE* out) {
  std::fprintf(out, "Result codes of a send:\n\n%-9s %-28s %s\n", "CODE", "NAME", "MEANING");
  for (const NamedCode& entry : kNamedCodes) {
    // Puts the row for the whole libcurl range right before the one code in it that has its own
    // name.
    if (entry.code == kTimedOut) {
      std::fprintf(out, "%-9s %-28s %s\n", "300+n", "CurlError",
                   "libcurl's result code n, for example 307: could not connect");
    }
    std::fprintf(out, "%-9d %-28s %s\n", entry.code, entry.name, resultCodeMeaning(entry.code));
  }
  std::fprintf(out, "%-9s %-28s %s\n", "100-599", "HttpStatus",
               "an HTTP status whose error code the plug-in does not know (301-399: or libcurl's)");
  std::fprintf(out,
               "\nExit statuses of sns-sms send:\n\n"
               "  0    every message was accepted\n"
               "  252  bad usage: an unknown option, a missing value, a number that is not E.164\n"
               "  253  configuration problem: missing credentials, region or plug-in; nothing "
               "sent\n"
               "  254  the service refused at least one message (codes 701-720, 900 or an HTTP "
               "status)\n"
               "  255  any other failure: network, time-out, TLS (codes 1-3, 300+n)\n"
               "  130  interrupted; the messages not yet sent were not sent\n");
}

}  // namespace snssms::cli
