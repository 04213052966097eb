// The CA store and the TLS sessions that every transfer of the process shares: the store is
// built once, on the first transfer, and each new easy handle verifies against it and resumes
// the sessions of earlier transfers instead of parsing a CA bundle for itself.
#ifndef SNSSMS_HTTP_TLS_CACHE_H
#define SNSSMS_HTTP_TLS_CACHE_H

#include <curl/curl.h>

#include <string>

namespace snssms {

// Sets a new easy handle up to verify its TLS peer against the process's cached CA store and to
// share TLS sessions and resolved names with the other handles. The store holds bundleFile
// (relative to the current directory) when that is a regular file, else the system store, and
// libcurl's default CA directory in both cases, as libcurl itself would; it is built again when
// the file appears, disappears or changes. When the cache cannot serve, sets CURLOPT_CAINFO to
// bundleFile if it is a regular file and leaves the rest to libcurl. Verification stays on
// either way.
void configureTls(CURL* handle, const char* bundleFile);

namespace tlscache {

// Where the current CA store came from.
enum class Source {
  kNone,             // no store yet, or the last build failed: handles use libcurl's defaults
  kBundleFile,       // the bundle file in the current directory
  kSystemDirectory,  // the system's hashed CA directory, read certificate by certificate
  kSystemBundle,     // the system's CA bundle file, read whole
};

// Returns how many times the process has built a CA store, failed builds included.
unsigned long storeBuilds();
// Returns where the store that new handles get came from.
Source source();
// Uses file and directory in place of libcurl's built-in CA bundle and directory (an empty text
// for none) and builds the store again on the next transfer. For tests.
void setSystemPaths(const std::string& file, const std::string& directory);

}  // namespace tlscache
}  // namespace snssms

#endif  // SNSSMS_HTTP_TLS_CACHE_H
