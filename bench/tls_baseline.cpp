// The reference host of the end-to-end benchmark: libcurl and OpenSSL alone, none of the plug-in.
// It makes verified TLS GET requests the way the plug-in does (a fresh easy handle and a new
// connection each time, the bundle "cacert.pem" of the current directory), so that its peak
// memory and its cost per request are what libcurl and OpenSSL take by themselves.
//
//   snssms_tls_baseline --url URL --out FILE [--count N] [--warmup N] [--cainfo PATH]
//
// Writes "warmup|send CPU_NS WALL_NS STATUS" per request, then "maxrss_kb KB" and
// "failures N" to FILE. A request fails when libcurl reports an error; any HTTP status counts as
// a completed transfer. Exits with 0 when no request failed.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "bench_clock.h"

using snssms::bench::cpuNs;
using snssms::bench::toNs;
using snssms::bench::wallNs;

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Keeps the body, as the plug-in does, so both hold the same answer in memory.
std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// Performs one GET on a fresh handle; returns libcurl's code and sets status.
CURLcode fetch(const std::string& url, const std::string& cainfo, long& status) {
  CurlEasyPtr handle(curl_easy_init());
  if (!handle) return CURLE_FAILED_INIT;
  std::string body;
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(handle.get(), CURLOPT_CAINFO, cainfo.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  const CURLcode code = curl_easy_perform(handle.get());
  status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  std::string outPath;
  std::string cainfo = "cacert.pem";
  long count = 1;
  long warmup = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--url") {
      url = value;
    } else if (name == "--out") {
      outPath = value;
    } else if (name == "--cainfo") {
      cainfo = value;
    } else if (name == "--count") {
      count = std::strtol(value, nullptr, 10);
    } else if (name == "--warmup") {
      warmup = std::strtol(value, nullptr, 10);
    } else {
      url.clear();
      break;
    }
  }
  if (argc % 2 == 0 || url.empty() || outPath.empty() || count < 0 || warmup < 0) {
    std::fprintf(stderr,
                 "usage: %s --url URL --out FILE [--count N] [--warmup N] [--cainfo PATH]\n",
                 argv[0]);
    return 2;
  }
  FilePtr out(std::fopen(outPath.c_str(), "w"));
  if (!out) {
    std::perror(outPath.c_str());
    return 2;
  }
  std::fprintf(out.get(), "openssl %s\ncurl %s\n", OpenSSL_version(OPENSSL_VERSION),
               curl_version());

  long failures = 0;
  for (long i = 0; i < warmup + count; ++i) {
    const std::int64_t cpuStart = cpuNs();
    const std::int64_t wallStart = wallNs();
    long status = 0;
    const CURLcode code = fetch(url, cainfo, status);
    const std::int64_t wall = wallNs() - wallStart;
    const std::int64_t cpu = cpuNs() - cpuStart;
    if (code != CURLE_OK) {
      ++failures;
      std::fprintf(out.get(), "error %s\n", curl_easy_strerror(code));
    }
    std::fprintf(out.get(), "%s %lld %lld %ld\n", i < warmup ? "warmup" : "send",
                 static_cast<long long>(cpu), static_cast<long long>(wall), status);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(out.get(), "maxrss_kb %ld\nfailures %ld\n", usage.ru_maxrss, failures);
  return failures == 0 ? 0 : 1;
}
