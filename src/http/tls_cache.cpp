#include "http/tls_cache.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace snssms {
namespace {

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct DirDeleter {
  void operator()(DIR* dir) const { closedir(dir); }
};
struct LookupMethodDeleter {
  void operator()(X509_LOOKUP_METHOD* method) const { X509_LOOKUP_meth_free(method); }
};
struct X509StoreCtxDeleter {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct X509StackDeleter {
  void operator()(STACK_OF(X509) * certificates) const {
    sk_X509_pop_free(certificates, X509_free);
  }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;
using CurlSharePtr = std::unique_ptr<CURLSH, CurlShareDeleter>;
using DirPtr = std::unique_ptr<DIR, DirDeleter>;
using LookupMethodPtr = std::unique_ptr<X509_LOOKUP_METHOD, LookupMethodDeleter>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxDeleter>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

// What stat tells about a path: enough to notice a file that was replaced, rewritten, touched
// or had its permissions changed.
struct FileStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modifiedNs = 0;
  long long changedNs = 0;

  bool operator==(const FileStamp& other) const {
    return present == other.present && device == other.device && inode == other.inode &&
           size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
  }
};

long long nanoseconds(const timespec& time) {
  return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

// Returns the stamp of path when it names an object of the given type (S_IFREG or S_IFDIR),
// links followed; an absent stamp otherwise.
FileStamp stampOf(const char* path, mode_t type) {
  FileStamp stamp;
  struct stat info {};
  if (path == nullptr || *path == '\0' || ::stat(path, &info) != 0) return stamp;
  if ((info.st_mode & S_IFMT) != type) return stamp;
  stamp.present = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modifiedNs = nanoseconds(info.st_mtim);
  stamp.changedNs = nanoseconds(info.st_ctim);
  return stamp;
}

// The files a CA store was built from, as they were when it was built.
struct StoreKey {
  FileStamp bundle;
  FileStamp systemFile;       // looked at only without a bundle
  FileStamp systemDirectory;  // looked at only without a bundle

  bool operator==(const StoreKey& other) const {
    return bundle == other.bundle && systemFile == other.systemFile &&
           systemDirectory == other.systemDirectory;
  }
};

// Returns whether name has the form OpenSSL gives the certificates of a hashed directory:
// eight lowercase hexadecimal digits, a dot and a decimal number.
bool isHashedName(const char* name) {
  const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (int i = 0; i < 8; ++i) {
    if (!isHex(name[i])) return false;
  }
  if (name[8] != '.' || name[9] == '\0') return false;
  for (const char* c = name + 9; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Returns whether directory holds at least one certificate under a hashed name, so that looking
// issuers up there can find anything at all.
bool hasHashedNames(const std::string& directory) {
  DirPtr dir(opendir(directory.c_str()));
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get())) {
    if (isHashedName(entry->d_name)) return true;
  }
  return false;
}

// A CA store and the libcurl share that holds the TLS sessions (and resolved names) made while
// that store decided trust. A session is only ever resumed under the store that verified it:
// a new store comes with a new share.
struct Trust {
  X509StorePtr store;
  X509_LOOKUP_METHOD* lookupMethod = nullptr;  // the cache's, see useCachedStore
  CurlSharePtr share;                          // declared last, released first
};

// Releases trust unless an easy handle is still attached to its share. Returns whether it did.
bool releaseIfUnused(std::unique_ptr<Trust>& trust) {
  if (!trust) return true;
  if (trust->share && curl_share_cleanup(trust->share.get()) != CURLSHE_OK) return false;
  static_cast<void>(trust->share.release());
  trust.reset();
  return true;
}

// Returns a share for TLS sessions and the name cache. Null when libcurl refuses.
CurlSharePtr newShare() {
  CurlSharePtr share(curl_share_init());
  if (!share) return share;
  if (curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return CurlSharePtr();
  }
  // Name lookups are then kept for libcurl's usual 60 seconds across sends too. Without it the
  // share still serves its main purpose.
  static_cast<void>(curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
  return share;
}

// Returns whether libcurl does its TLS with the very OpenSSL this library calls, so that an
// X509_STORE made here can be handed to libcurl's SSL_CTX.
bool curlUsesOurOpenSsl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr) return false;
  const std::string ours = std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
  return ours == info->ssl_version;
}

// A connection's look-up of issuers in the cached store, with what it has found out about the
// store it serves.
struct CachedLookup {
  enum class State { kUndecided, kServing, kDeclining };
  const Trust* trust;
  State state = State::kUndecided;
};

std::size_t objectCount(X509_STORE* store) {
  const int count = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

// The look-up method's get_by_subject: finds the certificates named name in the cached store
// and adds them to the connection's own store, where chain building then finds them, as it
// finds those of a hashed directory. The first is handed back without a reference of its own,
// as OpenSSL's look-ups do: the store holds it and OpenSSL takes its reference. Serves only a
// store that was empty when it was first asked, that is one libcurl filled with nothing of its
// own: a TLS proxy's store, which libcurl fills from the proxy's CA settings, keeps exactly
// those. Never throws: OpenSSL is C.
int findInCachedStore(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                      X509_OBJECT* ret) noexcept {
  auto* self = static_cast<CachedLookup*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* own = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || name == nullptr || ret == nullptr || self == nullptr ||
      own == nullptr) {
    return 0;
  }
  if (self->state == CachedLookup::State::kUndecided) {
    self->state =
        objectCount(own) == 0 ? CachedLookup::State::kServing : CachedLookup::State::kDeclining;
  }
  if (self->state != CachedLookup::State::kServing) return 0;

  X509StoreCtxPtr search(X509_STORE_CTX_new());
  if (!search ||
      X509_STORE_CTX_init(search.get(), self->trust->store.get(), nullptr, nullptr) != 1) {
    return 0;
  }
  const X509StackPtr found(X509_STORE_CTX_get1_certs(search.get(), name));
  if (!found || sk_X509_num(found.get()) <= 0) return 0;
  for (int i = 0; i < sk_X509_num(found.get()); ++i) {
    if (X509_STORE_add_cert(own, sk_X509_value(found.get(), i)) != 1) return 0;
  }
  X509* first = sk_X509_value(found.get(), 0);
  if (X509_OBJECT_set1_X509(ret, first) != 1) return 0;
  X509_free(first);  // the reference set1 took; own and found still hold theirs
  return 1;
}

void freeCachedLookup(X509_LOOKUP* lookup) noexcept {
  delete static_cast<CachedLookup*>(X509_LOOKUP_get_method_data(lookup));
}

// Returns the look-up method that serves connections from the cached store. Null when OpenSSL
// gives none.
LookupMethodPtr newLookupMethod() {
  LookupMethodPtr method(X509_LOOKUP_meth_new("snssms cached CA store"));
  if (!method || X509_LOOKUP_meth_set_get_by_subject(method.get(), findInCachedStore) != 1 ||
      X509_LOOKUP_meth_set_free(method.get(), freeCachedLookup) != 1) {
    return LookupMethodPtr();
  }
  return method;
}

// libcurl's SSL_CTX callback, run for every new TLS connection: gives the connection's fresh
// context a look-up of issuers in the cached store. libcurl fills the context's store from its
// CA options only after this callback (libcurl 7.88), and for the service it has none to fill
// in, since the handle names no CA file or directory; the look-up then supplies every issuer.
// The cached store itself is never handed to libcurl, so nothing is ever added to it on the
// way. A store that libcurl has filled already keeps what it has. Never fails and never
// throws: without the look-up the connection has an empty store and refuses the peer.
CURLcode useCachedStore(CURL*, void* sslContext, void* trust) noexcept {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  auto* cached = static_cast<const Trust*>(trust);
  if (context == nullptr || cached == nullptr) return CURLE_OK;
  X509_STORE* own = SSL_CTX_get_cert_store(context);
  if (own == nullptr || objectCount(own) > 0) return CURLE_OK;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(own, cached->lookupMethod);
  // A store that has the look-up already was set up for an earlier connection of the handle.
  if (lookup == nullptr || X509_LOOKUP_get_method_data(lookup) != nullptr) return CURLE_OK;
  auto* self = new (std::nothrow) CachedLookup{cached};
  if (self != nullptr && X509_LOOKUP_set_method_data(lookup, self) != 1) delete self;
  return CURLE_OK;
}

// The process's cached trust: the current CA store with its share, the files it was built
// from, and older ones that a live handle still uses.
class TlsCache {
 public:
  // OpenSSL registers its own clean-up at exit when it is first initialised. Initialising it
  // here, before this object's destructor is registered, makes that clean-up run after the
  // destructor has freed the store, whatever the order of the first calls.
  TlsCache() {
    OPENSSL_init_ssl(0, nullptr);
    lookupMethod_ = newLookupMethod();
  }
  TlsCache(const TlsCache&) = delete;
  TlsCache& operator=(const TlsCache&) = delete;
  // Handles live for one send, so by the time the library is unloaded none is attached to a
  // share. Were one still attached, its share and store are left alone rather than freed under
  // it.
  ~TlsCache() {
    bool inUse = !releaseIfUnused(current_);
    for (auto& trust : retired_) inUse = !releaseIfUnused(trust) || inUse;
    if (inUse) {
      static_cast<void>(current_.release());
      for (auto& trust : retired_) static_cast<void>(trust.release());
      static_cast<void>(lookupMethod_.release());
    }
  }

  // Returns the trust for a new handle, built again when the files it came from changed; null
  // when the handle is to use libcurl's defaults. Sets bundlePresent to whether bundleFile is a
  // regular file.
  Trust* current(CURL* handle, const char* bundleFile, bool& bundlePresent);

  void setSystemPaths(std::string file, std::string directory) {
    systemFile_ = std::move(file);
    systemDirectory_ = std::move(directory);
    pathsKnown_ = true;
    built_ = false;
  }
  unsigned long builds() const { return builds_; }
  tlscache::Source source() const { return current_ ? source_ : tlscache::Source::kNone; }

 private:
  void learnSystemPaths(CURL* handle);
  X509StorePtr buildStore(const char* bundleFile, const StoreKey& key);
  void retireCurrent();

  bool checked_ = false;
  bool compatible_ = false;
  bool pathsKnown_ = false;
  std::string systemFile_;
  std::string systemDirectory_;

  bool built_ = false;
  StoreKey key_;
  tlscache::Source source_ = tlscache::Source::kNone;
  LookupMethodPtr lookupMethod_;
  std::unique_ptr<Trust> current_;
  std::vector<std::unique_ptr<Trust>> retired_;
  unsigned long builds_ = 0;
};

void TlsCache::learnSystemPaths(CURL* handle) {
  // libcurl's built-in CA bundle and directory: what a handle without CA options verifies with.
  const char* file = nullptr;
  const char* directory = nullptr;
#if LIBCURL_VERSION_NUM >= 0x075400
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &file) != CURLE_OK) file = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &directory) != CURLE_OK) directory = nullptr;
#else
  static_cast<void>(handle);
#endif
  systemFile_ = file != nullptr ? file : "";
  systemDirectory_ = directory != nullptr ? directory : "";
  pathsKnown_ = true;
}

X509StorePtr TlsCache::buildStore(const char* bundleFile, const StoreKey& key) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return store;
  bool loaded = false;
  if (key.bundle.present) {
    source_ = tlscache::Source::kBundleFile;
    loaded = X509_STORE_load_file(store.get(), bundleFile) == 1;
  } else if (!systemFile_.empty() && !key.systemFile.present) {
    // libcurl would fail to read its default bundle; let it do so and report it as it does.
  } else if (key.systemDirectory.present && hasHashedNames(systemDirectory_)) {
    // The hashed directory is read certificate by certificate as verification asks for
    // issuers: a few files instead of the whole bundle. The system makes both from the same
    // certificates (update-ca-certificates, c_rehash). It is added below.
    source_ = tlscache::Source::kSystemDirectory;
    loaded = true;
  } else if (!systemFile_.empty()) {
    source_ = tlscache::Source::kSystemBundle;
    loaded = X509_STORE_load_file(store.get(), systemFile_.c_str()) == 1;
  }
  // libcurl looks issuers up in its default directory besides a bundle, whether the bundle is
  // its default one or the handle's own; the cached store does the same.
  if (loaded && !systemDirectory_.empty()) {
    loaded = X509_STORE_load_path(store.get(), systemDirectory_.c_str()) == 1;
  }
  if (!loaded) return X509StorePtr();
  return store;
}

void TlsCache::retireCurrent() {
  if (!releaseIfUnused(current_)) retired_.push_back(std::move(current_));
  for (auto& trust : retired_) static_cast<void>(releaseIfUnused(trust));
  retired_.erase(std::remove(retired_.begin(), retired_.end(), nullptr), retired_.end());
}

Trust* TlsCache::current(CURL* handle, const char* bundleFile, bool& bundlePresent) {
  StoreKey key;
  key.bundle = stampOf(bundleFile, S_IFREG);
  bundlePresent = key.bundle.present;
  if (!checked_) {
    compatible_ = curlUsesOurOpenSsl();
    checked_ = true;
  }
  if (!compatible_ || !lookupMethod_) return nullptr;
  if (!pathsKnown_) learnSystemPaths(handle);
  if (!key.bundle.present) {
    key.systemFile = stampOf(systemFile_.c_str(), S_IFREG);
    key.systemDirectory = stampOf(systemDirectory_.c_str(), S_IFDIR);
  }
  if (built_ && key == key_) return current_.get();

  retireCurrent();
  ++builds_;
  built_ = true;
  key_ = key;
  source_ = tlscache::Source::kNone;
  // Failed loads leave their reasons on OpenSSL's error queue; they are no concern of the
  // transfer's and are taken off again.
  ERR_set_mark();
  auto trust = std::make_unique<Trust>();
  trust->lookupMethod = lookupMethod_.get();
  trust->store = buildStore(bundleFile, key);
  if (trust->store) trust->share = newShare();
  ERR_pop_to_mark();
  if (trust->store && trust->share) current_ = std::move(trust);
  return current_.get();
}

TlsCache& tlsCache() {
  // Created by the first transfer, destroyed when the library is unloaded.
  static TlsCache cache;
  return cache;
}

// Points handle at trust: the store through the SSL_CTX callback, the sessions through the
// share, and no CA file or directory of libcurl's own, so that libcurl reads no bundle for this
// handle. Returns false, with the handle as it was, when libcurl refuses the callback or the
// share.
bool useTrust(CURL* handle, Trust* trust) {
  const curl_ssl_ctx_callback callback = useCachedStore;
  if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, callback) != CURLE_OK) return false;
  if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, trust) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_SHARE, trust->share.get()) != CURLE_OK) {
    static_cast<void>(curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION,
                                       static_cast<curl_ssl_ctx_callback>(nullptr)));
    static_cast<void>(curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(nullptr)));
    return false;
  }
  // Verification of the peer and its name stays on: only where the CA certificates come from
  // changes.
  static_cast<void>(curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr)));
  static_cast<void>(curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
  return true;
}

}  // namespace

void configureTls(CURL* handle, const char* bundleFile) {
  bool bundlePresent = false;
  Trust* trust = tlsCache().current(handle, bundleFile, bundlePresent);
  if (trust != nullptr && useTrust(handle, trust)) return;
  // libcurl's own way: a bundle in the current directory replaces its default bundle.
  if (bundlePresent) static_cast<void>(curl_easy_setopt(handle, CURLOPT_CAINFO, bundleFile));
}

namespace tlscache {

unsigned long storeBuilds() {
  return tlsCache().builds();
}

Source source() {
  return tlsCache().source();
}

void setSystemPaths(const std::string& file, const std::string& directory) {
  tlsCache().setSystemPaths(file, directory);
}

}  // namespace tlscache
}  // namespace snssms
