#include "publish/publish.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "http/http_transfer.h"
#include "signing/digest.h"
#include "signing/sigv4_context.h"
#include "snssms/IAWSsns.h"

namespace snssms {
namespace publish {
namespace {

constexpr const char* kAction = "Publish";
constexpr const char* kSmsType = "Transactional";
constexpr const char* kApiVersion = "2010-03-31";
constexpr const char* kSignedHeaders = "host;x-amz-date";

// One "name=value" pair of the canonical query string, both sides percent-encoded.
std::string queryParameter(const char* name, const std::string& value) {
  return uriEncode(name) + "=" + uriEncode(value.c_str());
}

int curlResult(CURLcode code) {
  return code == CURLE_OK ? kSuccess : kCurlErrorBase + code;
}

// Appends one line to the transfer's header list. On failure libcurl leaves the list as it was,
// and it stays owned by the transfer. A line with a CR or LF cannot be added: libcurl sends it
// as it is, so the break would end the line early and start one that no part of the send made
// (the access key id goes into the Authorization line unchanged).
bool appendHeader(HttpTransfer& transfer, const std::string& line) {
  if (line.find_first_of("\r\n") != std::string::npos) return false;
  curl_slist* list = curl_slist_append(transfer.headerList.get(), line.c_str());
  if (list == nullptr) return false;
  static_cast<void>(transfer.headerList.release());
  transfer.headerList.reset(list);
  return true;
}

// Whether the region can stand between "sns." and the service domain as part of a host name:
// letters, digits, hyphens and dots only. Any other byte ('/', '?', '#', '@', ':', a blank, ...)
// would make the URL name another host, port or path than the endpoint the request is signed
// for, and send the signed request there.
bool isHostNamePart(const std::string& region) {
  if (region.empty()) return false;
  for (const char c : region) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

bool isSuccessStatus(std::int32_t status) {
  return status >= 200 && status <= 298;
}

// Turns a failure answer into the send's result: the mapped service error, or the HTTP status
// when the error code is not in the table. A failure never reads as success: without any status
// line the unmapped code stays as it is.
int judgeFailure(std::int32_t status, const std::string& body,
                 const std::function<int(const std::string&)>& mapError) {
  const int mapped = mapError(body);
  if (mapped != kUnmappedServiceError) return mapped;
  return status != 0 ? status : kUnmappedServiceError;
}

}  // namespace

std::string endpointHost(const std::string& region) {
  return "sns." + region + "." + kServiceDomain;
}

std::string canonicalQueryString(const std::string& roleArn, const std::string& message,
                                 const std::string& phoneNumber) {
  // The five parameters in the byte order of their names.
  return queryParameter("Action", kAction) + "&" + queryParameter("DefaultSMSType", kSmsType) +
         "&" + queryParameter("DeliveryStatusIAMRole", roleArn) + "&" +
         queryParameter("Message", message) + "&" + queryParameter("PhoneNumber", phoneNumber);
}

std::string canonicalRequest(const std::string& host, const std::string& queryString,
                             const std::string& amzDate) {
  std::string request = "GET\n/\n";
  request += queryString;
  request += "\nhost:";
  request += host;
  request += "\nx-amz-date:";
  request += amzDate;
  request += "\n\n";
  request += kSignedHeaders;
  request += "\n";
  request += kEmptyPayloadHash;
  return request;
}

std::string requestUrl(const std::string& host, const std::string& roleArn,
                       const std::string& phoneNumber, const std::string& message) {
  // HTTPS, so the peer is verified and nothing of the request travels in the clear. The role is
  // encoded like the other values, so the server decodes exactly what was signed.
  std::string url = "https://";
  url += host;
  url += "?Action=Publish&DefaultSMSType=Transactional&DeliveryStatusIAMRole=";
  url += uriEncode(roleArn.c_str());
  url += "&PhoneNumber=";
  url += uriEncode(phoneNumber.c_str());
  url += "&Message=";
  url += uriEncode(message.c_str());
  return url;
}

std::string authorizationValue(const std::string& accessKeyId, const std::string& dateStamp,
                               const std::string& region, const std::string& signature) {
  std::string value = "AWS4-HMAC-SHA256 Credential=";
  value += accessKeyId;
  value += "/";
  value += dateStamp;
  value += "/";
  value += region;
  value += "/sns/aws4_request,SignedHeaders=host;x-amz-date,Signature=";
  value += signature;
  return value;
}

std::string headerLine(const char* name, const std::string& value) {
  // "name: value" as a C string would print it: the value ends at its first NUL byte, which is
  // where libcurl's list would end it too. The line is never cut to a fixed length, since a cut
  // Authorization line could not be verified.
  std::string line = name;
  line += ": ";
  line.append(value.c_str(), std::strlen(value.c_str()));
  return line;
}

int performWithRetry(const std::function<int()>& perform, const std::function<void()>& pause,
                     const std::function<int()>& prepareRepeat) {
  int result = perform();
  for (int repeats = 0; result == kTimedOut && repeats < kMaxRepeats; ++repeats) {
    pause();
    const int prepared = prepareRepeat();
    if (prepared != kSuccess) return prepared;
    result = perform();
  }
  return result;
}

int sendSms(const Credentials& credentials, const std::string& phoneNumber,
            const std::string& message, std::string& lastResponse,
            const std::function<int(const std::string&)>& mapError) {
  if (credentials.accessKeyId.empty() || credentials.secretAccessKey.empty()) {
    return kMissingCredentials;
  }
  // A region that is no part of a host name gives a URL libcurl cannot use for the endpoint;
  // it is refused the way libcurl refuses a malformed URL, before anything is sent.
  if (!isHostNamePart(credentials.region)) return kCurlErrorBase + CURLE_URL_MALFORMAT;

  // One clock reading dates every attempt of this send.
  SigV4Context context;
  context.captureTime();
  context.secretAccessKey = credentials.secretAccessKey;
  context.region = credentials.region;

  auto transfer = std::make_unique<HttpTransfer>();
  auto response = std::make_unique<HttpResponse>();
  // Releases both records on every way out of the send.
  struct Releaser {
    std::unique_ptr<HttpTransfer>& transfer;
    std::unique_ptr<HttpResponse>& response;
    ~Releaser() { teardown(transfer, response); }
  } releaser{transfer, response};

  const std::string host = endpointHost(credentials.region);
  const std::string queryString =
      canonicalQueryString(credentials.deliveryRoleArn, message, phoneNumber);
  context.canonicalRequest = canonicalRequest(host, queryString, context.getAmzDate());
  const std::string url = requestUrl(host, credentials.deliveryRoleArn, phoneNumber, message);

  const int setupResult = transfer->setup(url.c_str(), "GET", response.get());
  if (setupResult != kSuccess) return setupResult;

  if (!appendHeader(*transfer, headerLine("Action", kAction)) ||
      !appendHeader(*transfer, headerLine("Version", kApiVersion)) ||
      !appendHeader(*transfer, headerLine("x-amz-date", context.getAmzDate()))) {
    return kHeaderListFailed;
  }
  const std::string authorization =
      authorizationValue(credentials.accessKeyId, context.getDateStamp(), credentials.region,
                         context.computeSignature());
  if (!appendHeader(*transfer, headerLine("Authorization", authorization))) {
    return kHeaderListFailed;
  }

  CURL* handle = transfer->handle.get();
  const CURLcode listResult =
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, transfer->headerList.get());
  if (listResult != CURLE_OK) return curlResult(listResult);

  const int transferResult = performWithRetry(
      [handle] { return curlResult(curl_easy_perform(handle)); },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs)); },
      [&transfer] {
        if (transfer->response == nullptr) return kNoResponseRecord;
        transfer->response->body.clear();
        return kSuccess;
      });
  transfer->headerList.reset();
  if (transferResult != kSuccess) return transferResult;

  if (isSuccessStatus(response->status)) return kSuccess;
  lastResponse = response->getBody();
  return judgeFailure(response->status, lastResponse, mapError);
}

}  // namespace publish
}  // namespace snssms
