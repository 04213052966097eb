// The service error mapping of arbitrary bodies against a reference reading written from the
// rules directly: "<Error>" anywhere, the text between the first "<Code>" and the first
// "</Code>" compared whole with the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "client/service_error.h"
#include "client/sns.h"

namespace {

int referenceMapping(const std::string& body) {
  const std::size_t npos = std::string::npos;
  if (body.find("<Error>") == npos) return 900;
  const std::size_t open = body.find("<Code>");
  if (open == npos) return 900;
  const std::size_t close = body.find("</Code>");
  if (close == npos || close < open) return 900;
  const std::string code = body.substr(open + 6, close - (open + 6));
  static const std::pair<const char*, int> kTable[] = {
      {"AccessDeniedException", 706}, {"IncompleteSignature", 705},
      {"EndpointDisabled", 701},      {"InvalidParameter", 702},
      {"AuthorizationError", 703},    {"NotFound", 704},
      {"InvalidParameterValue", 708}, {"InvalidQueryParameter", 709},
      {"MissingAction", 710},         {"MissingParameter", 711},
      {"RequestExpired", 712},        {"ThrottlingException", 713},
      {"ValidationError", 714},       {"PlatformApplicationDisabled", 715},
      {"InvalidClientTokenId", 716},  {"MalformedQueryString", 717},
      {"ServiceUnavailable", 718},    {"InternalFailure", 719},
      {"InvalidAction", 719},
  };
  for (const auto& entry : kTable) {
    if (code == entry.first) return entry.second;
  }
  return 720;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const int expected = referenceMapping(body);
  if (snssms::mapServiceErrorBody(body) != expected) std::abort();
  static Sns client;
  if (client.mapServiceError(body) != expected) std::abort();
  return 0;
}
