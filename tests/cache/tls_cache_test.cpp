// The process-wide CA store and TLS session cache, seen through real sends to two local
// endpoints with CAs of their own: the store is built once for many sends, follows cacert.pem
// as it appears, changes and disappears, never lets a session made under an older store stand
// in for verification, and still refuses bad certificates once warm.
#include "http/tls_cache.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "client/sns.h"
#include "common/plugin_host.h"
#include "http/http_transfer.h"
#include "snssms/IAWSsns.h"
#include "support/endpoint.h"

namespace {

namespace fs = std::filesystem;
using snssms::test::EndpointOptions;
using snssms::test::FdCapture;
using snssms::test::LocalEndpoint;
using snssms::test::PluginHost;
using snssms::test::ProxyEnvironment;
using snssms::test::ScopedWorkDir;
using snssms::tlscache::Source;

constexpr int kRefused = 300 + CURLE_PEER_FAILED_VERIFICATION;  // 360
constexpr int kBadCaFile = 300 + CURLE_SSL_CACERT_BADFILE;      // 377
const SnsConfig kConfig{snssms::test::kTestAccessKeyId, snssms::test::kTestSecretAccessKey,
                        "arn:aws:iam::123456789012:role/SNSSuccessFeedback", "us-west-2"};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts text in place as path the way a deployment replaces a file: written beside it, then
// renamed over it.
void replaceFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
  fs::rename(temporary, path);
}

// Returns how often libcurl's trace says that it resumed a TLS session.
int resumedSessions(const std::string& trace) {
  int count = 0;
  for (const char* phrase : {"SSL re-using session", "SSL reusing session"}) {
    for (std::size_t at = trace.find(phrase); at != std::string::npos;
         at = trace.find(phrase, at + 1)) {
      ++count;
    }
  }
  return count;
}

// Returns whether libcurl's trace shows it loading a CA file or directory of its own.
bool curlLoadedCaFiles(const std::string& trace) {
  return trace.find(" CAfile:") != std::string::npos || trace.find(" CApath:") != std::string::npos;
}

// Writes the first certificate of pemFile into directory under its OpenSSL subject-hash name,
// as "openssl rehash" would.
void addHashed(const std::string& pemFile, const std::string& directory) {
  std::FILE* in = std::fopen(pemFile.c_str(), "r");
  ASSERT_NE(in, nullptr) << pemFile;
  X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  ASSERT_NE(certificate, nullptr) << pemFile;
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
  X509_free(certificate);
  fs::create_directories(directory);
  fs::copy_file(pemFile, fs::path(directory) / name, fs::copy_options::overwrite_existing);
}

// Uses other system CA paths for the cache while alive; libcurl's built-in ones afterwards.
class SystemPathsOverride {
 public:
  SystemPathsOverride(const std::string& file, const std::string& directory) {
    snssms::tlscache::setSystemPaths(file, directory);
  }
  ~SystemPathsOverride() {
    CURL* handle = curl_easy_init();
    const char* file = nullptr;
    const char* directory = nullptr;
    if (handle != nullptr) {
      curl_easy_getinfo(handle, CURLINFO_CAINFO, &file);
      curl_easy_getinfo(handle, CURLINFO_CAPATH, &directory);
    }
    snssms::tlscache::setSystemPaths(file != nullptr ? file : "",
                                     directory != nullptr ? directory : "");
    curl_easy_cleanup(handle);
  }
  SystemPathsOverride(const SystemPathsOverride&) = delete;
  SystemPathsOverride& operator=(const SystemPathsOverride&) = delete;
};

// tls_proxy.py in front of a plain proxy: an HTTPS proxy on 127.0.0.1 with a self-signed
// certificate for localhost, made in the current directory. Stops when destroyed.
class TlsProxy {
 public:
  explicit TlsProxy(const std::string& plainProxyUrl) {
    const std::string port = plainProxyUrl.substr(plainProxyUrl.rfind(':') + 1);
    if (std::system("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-keyout proxy.key -out proxy.pem -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost >/dev/null 2>&1") != 0) {
      throw std::runtime_error("openssl req failed");
    }
    const std::string command = std::string(SNSSMS_PYTHON) + " " + SNSSMS_TLS_PROXY_SCRIPT +
                                " --target " + port +
                                " --cert proxy.pem --key proxy.key --port-file proxy.port";
    pipe_ = popen(command.c_str(), "w");  // its stdin: closing it stops the proxy
    if (pipe_ == nullptr) throw std::runtime_error("cannot start tls_proxy.py");
    for (int i = 0; i < 500 && port_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string text = readFile("proxy.port");
      if (!text.empty() && text.back() == '\n') port_ = text.substr(0, text.size() - 1);
    }
    if (port_.empty()) {
      pclose(pipe_);
      throw std::runtime_error("tls_proxy.py did not start");
    }
  }
  ~TlsProxy() { pclose(pipe_); }
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;

  std::string url() const { return "https://localhost:" + port_; }

 private:
  std::FILE* pipe_ = nullptr;
  std::string port_;
};

class TlsCacheTest : public ::testing::Test {
 protected:
  // Two endpoints, each with its own test CA in a file of its own. The cases of this executable
  // share a working directory and may run at the same time, so the names are this process's.
  static void SetUpTestSuite() {
    const std::string pid = std::to_string(getpid());
    caA_ = new std::string(fs::absolute("ca-a." + pid + ".pem").string());
    caB_ = new std::string(fs::absolute("ca-b." + pid + ".pem").string());
    EndpointOptions options;
    options.cacertPath = *caA_;
    a_ = new LocalEndpoint(options);
    options.cacertPath = *caB_;
    b_ = new LocalEndpoint(options);
  }
  static void TearDownTestSuite() {
    delete b_;
    delete a_;
    delete caB_;
    delete caA_;
  }
  void SetUp() override {
    a_->reset();
    b_->reset();
    work_ = std::make_unique<ScopedWorkDir>();
    ASSERT_EQ(sns_.setConfig(kConfig), 0);
  }
  void TearDown() override { work_.reset(); }

  // Sends one SMS through the endpoint's proxy; adds libcurl's trace to trace when given.
  int send(LocalEndpoint& via, std::string* trace = nullptr) {
    ProxyEnvironment proxy(via.proxyUrl());
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    const int result = sns_.sendSms("+15555550100", "cache test", "");
    if (trace != nullptr) *trace += err.text();
    return result;
  }

  static std::string* caA_;
  static std::string* caB_;
  static LocalEndpoint* a_;
  static LocalEndpoint* b_;
  std::unique_ptr<ScopedWorkDir> work_;
  Sns sns_;
};
std::string* TlsCacheTest::caA_ = nullptr;
std::string* TlsCacheTest::caB_ = nullptr;
LocalEndpoint* TlsCacheTest::a_ = nullptr;
LocalEndpoint* TlsCacheTest::b_ = nullptr;

TEST_F(TlsCacheTest, BuildsTheStoreOnceAndResumesSessionsAcrossSends) {
  replaceFile("cacert.pem", readFile(*caA_));
  constexpr int kSends = 12;
  const unsigned long before = snssms::tlscache::storeBuilds();
  std::string trace;
  for (int i = 0; i < kSends; ++i) ASSERT_EQ(send(*a_, &trace), 0) << "send " << i;

  EXPECT_EQ(snssms::tlscache::storeBuilds() - before, 1u);
  EXPECT_EQ(snssms::tlscache::source(), Source::kBundleFile);
  EXPECT_EQ(a_->messages().size(), static_cast<std::size_t>(kSends));
  // Every send opened a connection of its own, and each after the first resumed a session.
  EXPECT_EQ(a_->stats().connects, kSends);
  EXPECT_EQ(resumedSessions(trace), kSends - 1);
  EXPECT_FALSE(curlLoadedCaFiles(trace)) << "libcurl read a CA bundle for a handle itself";
}

TEST_F(TlsCacheTest, FollowsTheBundleFileAsItAppearsChangesAndDisappears) {
  enum class Bundle { kNone, kCaA, kCaB, kGarbage };
  const std::string kGarbage = "not a certificate\n";
  struct Step {
    const char* what;
    Bundle bundle;
    bool viaA;
    int result;
    bool rebuilt;
  };
  const Step steps[] = {
      {"A's CA appears", Bundle::kCaA, true, 0, true},
      {"A again, nothing changed", Bundle::kCaA, true, 0, false},
      // A session with A from the steps before exists; were it resumed, no certificate would
      // be checked and the send would pass.
      {"replaced by B's CA: A is no longer trusted", Bundle::kCaB, true, kRefused, true},
      {"B under B's CA", Bundle::kCaB, false, 0, false},
      {"cacert.pem disappears: the system store knows neither test CA", Bundle::kNone, false,
       kRefused, true},
      {"unreadable as certificates: libcurl's own loading reports it", Bundle::kGarbage, false,
       kBadCaFile, true},
      {"the same unreadable file is not read again", Bundle::kGarbage, false, kBadCaFile, false},
      {"A's CA once more", Bundle::kCaA, true, 0, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    switch (step.bundle) {
      case Bundle::kNone:
        fs::remove("cacert.pem");
        break;
      case Bundle::kCaA:
        if (readFile("cacert.pem") != readFile(*caA_)) replaceFile("cacert.pem", readFile(*caA_));
        break;
      case Bundle::kCaB:
        if (readFile("cacert.pem") != readFile(*caB_)) replaceFile("cacert.pem", readFile(*caB_));
        break;
      case Bundle::kGarbage:
        if (readFile("cacert.pem") != kGarbage) replaceFile("cacert.pem", kGarbage);
        break;
    }
    const unsigned long before = snssms::tlscache::storeBuilds();
    std::string trace;
    EXPECT_EQ(send(step.viaA ? *a_ : *b_, &trace), step.result);
    EXPECT_EQ(snssms::tlscache::storeBuilds() - before, step.rebuilt ? 1u : 0u);
    if (step.bundle == Bundle::kGarbage) {
      EXPECT_EQ(snssms::tlscache::source(), Source::kNone);
    } else {
      EXPECT_FALSE(curlLoadedCaFiles(trace));
    }
  }
}

TEST_F(TlsCacheTest, RefusesBadCertificatesOnceWarm) {
  replaceFile("cacert.pem", readFile(*caA_));
  ASSERT_EQ(send(*a_), 0);
  const unsigned long before = snssms::tlscache::storeBuilds();
  for (const char* kind : {"selfsigned", "wronghost", "expired"}) {
    a_->addFault(std::string("mode=cert&kind=") + kind);
    EXPECT_EQ(send(*a_), kRefused) << kind;
    EXPECT_EQ(send(*a_), 0) << "after " << kind;
  }
  EXPECT_EQ(snssms::tlscache::storeBuilds(), before);
  EXPECT_EQ(a_->messages().size(), 4u);
}

TEST_F(TlsCacheTest, ReadsTheSystemStoreFromItsHashedDirectoryOrItsBundle) {
  const std::string withA = work_->path() + "/hashed-a";
  const std::string withB = work_->path() + "/hashed-b";
  const std::string unhashed = work_->path() + "/unhashed";
  addHashed(*caA_, withA);
  addHashed(*caB_, withB);
  fs::create_directories(unhashed);
  fs::copy_file(*caA_, unhashed + "/a.pem");
  struct Case {
    const char* what;
    std::string file, directory;
    int result;
    Source source;
  };
  const Case cases[] = {
      {"hashed directory", "", withA, 0, Source::kSystemDirectory},
      {"hashed directory before the bundle", *caB_, withA, 0, Source::kSystemDirectory},
      {"directory without the CA", "", withB, kRefused, Source::kSystemDirectory},
      {"bundle, directory without hashed names", *caA_, unhashed, 0, Source::kSystemBundle},
      {"bundle only", *caA_, "", 0, Source::kSystemBundle},
      // The cache steps aside for a bundle that is missing; libcurl's own defaults then verify,
      // and they do not know the test CA.
      {"missing bundle", work_->path() + "/missing.pem", withA, kRefused, Source::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SystemPathsOverride paths(c.file, c.directory);
    EXPECT_EQ(send(*a_), c.result);
    EXPECT_EQ(snssms::tlscache::source(), c.source);
  }
}

// Behind a TLS proxy libcurl verifies the proxy with the proxy's own CA settings, which it fills
// into the store of the proxy's connection; the cached store is no part of that trust. The
// proxy's CA file stands in for the system store here, which cannot take a test CA.
TEST_F(TlsCacheTest, TlsProxyIsVerifiedWithItsOwnCaSettingsOnly) {
  TlsProxy tlsProxy(a_->proxyUrl());
  // cacert.pem vouches for the service and for the proxy.
  replaceFile("cacert.pem", readFile(*caA_) + readFile("proxy.pem"));
  ProxyEnvironment proxy(tlsProxy.url());
  struct Case {
    const char* what;
    std::string proxyCaFile;
    int result;
  };
  const Case cases[] = {
      {"the proxy's CA file knows it", "proxy.pem", 0},
      {"only cacert.pem knows the proxy", *caA_, kRefused},
  };
  for (const Case& c : cases) {
    auto transfer = std::make_unique<snssms::HttpTransfer>();
    auto response = std::make_unique<snssms::HttpResponse>();
    ASSERT_EQ(transfer->setup("https://sns.us-west-2.amazonaws.com/", "GET", response.get()), 0);
    curl_easy_setopt(transfer->handle.get(), CURLOPT_PROXY_CAINFO, c.proxyCaFile.c_str());
    CURLcode code = CURLE_OK;
    {
      FdCapture out(STDOUT_FILENO);
      FdCapture err(STDERR_FILENO);
      code = curl_easy_perform(transfer->handle.get());
    }
    EXPECT_EQ(code == CURLE_OK ? 0 : 300 + code, c.result) << c.what;
    // Unsigned, so the service refuses it: the answer came through both TLS layers.
    if (c.result == 0) {
      EXPECT_EQ(response->status, 403) << c.what;
    }
    snssms::teardown(transfer, response);
  }
}

// The plug-in as a host loads it has a cache of its own, and unloads it with the library.
TEST_F(TlsCacheTest, PluginResumesSessionsAndReadsNoBundlePerSend) {
  replaceFile("cacert.pem", readFile(*caA_));
  PluginHost host;
  IAWSsns* client = host.client();
  ASSERT_EQ(client->setConfig(kConfig), 0);
  ProxyEnvironment proxy(a_->proxyUrl());
  std::string trace;
  {
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client->sendSms("+15555550100", "plug-in", ""), 0);
    trace = err.text();
  }
  EXPECT_EQ(resumedSessions(trace), 2);
  EXPECT_FALSE(curlLoadedCaFiles(trace));
  EXPECT_EQ(host.unload(), 0);
}

}  // namespace
