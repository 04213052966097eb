// One HTTP request over libcurl's easy interface, with its answer captured in memory.
#ifndef SNSSMS_HTTP_HTTP_TRANSFER_H
#define SNSSMS_HTTP_HTTP_TRANSFER_H

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace snssms {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// The answer of one request: the last status code, the body and the first value of every
// header name (names compared byte for byte, case-sensitively).
class HttpResponse {
 public:
  // Sets status from the second whitespace-separated token of a status line, read like atoi.
  void parseStatusLine(std::string line);
  // Adds "name: value" from a header line unless the name is known already.
  void parseHeaderLine(std::string line);
  // Returns a copy of the body.
  std::string getBody() const { return body; }

  std::int32_t status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// libcurl's header callback: hands a status line ("HTTP/" first) or a header line to the
// response; accepts every line.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* response);
// libcurl's write callback: appends the piece to the body, prints the whole body so far as
// "response----->%s\n" on standard output, and accepts every piece.
std::size_t onBodyChunk(char* data, std::size_t size, std::size_t count, void* response);

// A libcurl easy handle set up for one request, the request's header list and a link to the
// response it fills (not owned).
class HttpTransfer {
 public:
  HttpTransfer() = default;
  HttpTransfer(HttpTransfer&&) = default;
  HttpTransfer& operator=(HttpTransfer&&) = default;
  // Releases the handle, then a header list that is still held.
  ~HttpTransfer();

  // Creates the handle and sets the fixed options, the URL and the method ("POST", "PUT" and
  // "DELETE", compared case-sensitively; any other name is a GET). The peer is verified
  // against cacert.pem in the current directory when that is a regular file, else against the
  // system store, through the process's CA store cache (configureTls). Returns 0; 1 when
  // response is null; 2 when libcurl gives no handle; 300 + n when libcurl refuses the verbose
  // option, the URL or the method with code n.
  [[nodiscard]] int setup(const char* url, const char* method, HttpResponse* response);

  CurlEasyPtr handle;
  CurlSlistPtr headerList;
  HttpResponse* response = nullptr;
};

// Releases the transfer (with its handle) and the response; both links are null afterwards.
void teardown(std::unique_ptr<HttpTransfer>& transfer, std::unique_ptr<HttpResponse>& response);

}  // namespace snssms

#endif  // SNSSMS_HTTP_HTTP_TRANSFER_H
