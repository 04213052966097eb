/*
 * Cuts the text between the first code tags out of a refused answer and looks it up in a constant
 * table of result codes. It works on views into the caller's body, copies no text and keeps no
 * state between calls.
 */
#include "client/service_error.h"

#include <cstddef>

#include "snssms/IAWSsns.h"

namespace snssms {
namespace {

struct ServiceCode {
  std::string_view code;
  int result;
};

// Compared in this order; the first exact match wins.
constexpr ServiceCode kServiceCodes[] = {
    {"AccessDeniedException", kAccessDenied},
    {"IncompleteSignature", kIncompleteSignature},
    {"EndpointDisabled", kEndpointDisabled},
    {"InvalidParameter", kInvalidParameter},
    {"AuthorizationError", kAuthorizationError},
    {"NotFound", kNotFound},
    {"InvalidParameterValue", kInvalidParameterValue},
    {"InvalidQueryParameter", kInvalidQueryParameter},
    {"MissingAction", kMissingAction},
    {"MissingParameter", kMissingParameter},
    {"RequestExpired", kRequestExpired},
    {"ThrottlingException", kThrottling},
    {"ValidationError", kValidationError},
    {"PlatformApplicationDisabled", kPlatformApplicationDisabled},
    {"InvalidClientTokenId", kInvalidClientTokenId},
    {"MalformedQueryString", kMalformedQueryString},
    {"ServiceUnavailable", kServiceUnavailable},
    {"InternalFailure", kInternalFailure},
    {"InvalidAction", kInternalFailure},
};

}  // namespace

int mapServiceErrorBody(std::string_view body) {
  // Plain byte searches for three markers; the document is not parsed as XML.
  constexpr std::string_view kOpen = "<Code>";
  // This marker may stand anywhere in the body, even after the code; only its presence counts.
  if (body.find("<Error>") == std::string_view::npos) return kNoErrorDocument;
  const std::size_t open = body.find(kOpen);
  if (open == std::string_view::npos) return kNoErrorDocument;
  const std::size_t close = body.find("</Code>");
  if (close == std::string_view::npos) return kNoErrorDocument;
  const std::size_t start = open + kOpen.size();
  // Without this check the unsigned subtraction below would wrap, and substr would take the rest
  // of the body as the code.
  if (close < start) return kNoErrorDocument;
  // In "<Error><Code>NotFound</Code>" open is 7, start 13 and close 21, which leaves the 8 bytes
  // of NotFound.
  const std::string_view code = body.substr(start, close - start);
  for (const ServiceCode& entry : kServiceCodes) {
    if (entry.code == code) return entry.result;
  }
  return kUnmappedServiceError;
}

}  // namespace snssms
