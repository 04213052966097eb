#include "http/http_transfer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "http/tls_cache.h"
#include "snssms/IAWSsns.h"

namespace snssms {
namespace {

// The certificate bundle a deployment may place in the process's current directory.
constexpr const char* kCaBundleFile = "cacert.pem";

// Whitespace of the "C" locale: the bytes that separate the words of a status line.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Moves pos past the next word of text and the whitespace before it. Returns where the word
// starts, text.size() when no word is left.
std::size_t skipWord(const std::string& text, std::size_t& pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < text.size() && !isSpace(text[pos])) ++pos;
  return start;
}

// Returns the integer that atoi reads from text: an optional sign and the leading decimal
// digits after any whitespace; 0 without digits. Values outside the 32-bit range, which atoi
// leaves undefined, are clamped to it.
std::int32_t leadingInteger(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value < kLimit) value = value * 10 + (text[i] - '0');
  }
  if (value > kLimit) value = kLimit;
  if (negative) return static_cast<std::int32_t>(-value);
  return static_cast<std::int32_t>(value == kLimit ? kLimit - 1 : value);
}

// Declares an empty request body for a POST (or, with upload, a PUT). Returns libcurl's code.
CURLcode setEmptyBody(CURL* handle, bool upload) {
  if (upload) return curl_easy_setopt(handle, CURLOPT_INFILESIZE, 0L);
  return curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, 0L);
}

// Supplies the bytes of an empty request body: none.
std::size_t readNothing(char*, std::size_t, std::size_t, void*) {
  return 0;
}

}  // namespace

void HttpResponse::parseStatusLine(std::string line) {
  // Only the second word counts; the version and the reason phrase are not kept.
  std::size_t pos = 0;
  skipWord(line, pos);
  const std::size_t start = skipWord(line, pos);
  if (start == line.size()) return;  // fewer than two words: status stays as it was
  status = leadingInteger(line.substr(start, pos - start));
}

void HttpResponse::parseHeaderLine(std::string line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  // Only spaces are skipped: a tab after the colon belongs to the value.
  const std::size_t start = line.find_first_not_of(' ', colon + 1);
  if (start == std::string::npos) return;
  const std::size_t end = line.find_first_of("\r\n", start);
  // emplace keeps an existing entry: the first value of a name wins.
  headers.emplace(line.substr(0, colon), line.substr(start, end - start));
}

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* response) {
  const std::size_t length = size * count;
  auto* record = static_cast<HttpResponse*>(response);
  if (record == nullptr || length == 0) return length;
  // libcurl is C and cannot pass an exception on; a line that cannot be stored is dropped.
  try {
    std::string line(data, length);
    if (line.compare(0, 5, "HTTP/") == 0) {
      record->parseStatusLine(std::move(line));
    } else {
      record->parseHeaderLine(std::move(line));
    }
  } catch (...) {
  }
  return length;
}

std::size_t onBodyChunk(char* data, std::size_t size, std::size_t count, void* response) {
  const std::size_t length = size * count;
  auto* record = static_cast<HttpResponse*>(response);
  if (record == nullptr) return length;
  // A piece that cannot be stored is dropped rather than letting an exception into libcurl.
  try {
    if (length > 0) record->body.append(data, length);
  } catch (...) {
  }
  // The whole body so far, read as a C string: the line ends at the body's first NUL byte.
  std::printf("response----->%s\n", record->body.c_str());
  return length;
}

int HttpTransfer::setup(const char* url, const char* method, HttpResponse* responseRecord) {
  if (responseRecord == nullptr) return kNoResponseRecord;
  response = responseRecord;
  handle.reset(curl_easy_init());
  if (!handle) return kNoTransferHandle;
  CURL* h = handle.get();

  // The results of these options are not looked at: setup goes on whatever libcurl answers.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Every perform, a repeat included, opens a new connection.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  // A bundle in the current directory replaces libcurl's default CA store; without one the
  // system store applies, so a host without the file can still verify the service over TLS.
  // The file is looked for here, at setup, each time. The store is built once and kept for
  // later transfers, with their TLS sessions, until the file or the system store changes.
  configureTls(h, kCaBundleFile);
  // Behind a proxy, libcurl would hand the proxy's own answer to CONNECT (its status line and
  // headers) to the header callback ahead of the service's answer, where it could stand in for
  // the service's status or shadow its header values. It is set with the connection options,
  // before the callbacks whose input it keeps to the service's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, responseRecord);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyChunk);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, responseRecord);
  // No proxy option is set, so libcurl's proxy variables (https_proxy, no_proxy, ...) apply.

  // libcurl's trace goes to its default stream, standard error.
  CURLcode code = curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  if (code != CURLE_OK) return kCurlErrorBase + code;
  code = curl_easy_setopt(h, CURLOPT_URL, url);
  if (code != CURLE_OK) return kCurlErrorBase + code;

  // The method name is matched as a whole and case-sensitively; any other name is a GET.
  const auto is = [method](const char* name) {
    return method != nullptr && std::strcmp(method, name) == 0;
  };
  if (is("POST") || is("PUT")) {
    // POST and PUT get an empty body of known length, so libcurl never falls back to reading
    // the process's standard input for one.
    const bool upload = is("PUT");
    if (upload) {
      code = curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    } else {
      code = curl_easy_setopt(h, CURLOPT_POST, 1L);
    }
    if (code == CURLE_OK) code = setEmptyBody(h, upload);
    if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_READFUNCTION, readNothing);
  } else if (is("DELETE")) {
    code = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  if (code != CURLE_OK) return kCurlErrorBase + code;
  return kSuccess;
}

HttpTransfer::~HttpTransfer() {
  // The handle goes first: libcurl may refer to an installed header list until its cleanup.
  handle.reset();
  headerList.reset();
}

void teardown(std::unique_ptr<HttpTransfer>& transfer, std::unique_ptr<HttpResponse>& response) {
  transfer.reset();
  response.reset();
}

}  // namespace snssms
