#include "signing/digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstddef>
#include <memory>

namespace snssms {
namespace {

constexpr std::size_t kSha256Size = 32;

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacPtr = std::unique_ptr<EVP_MAC, MacDeleter>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Returns a fresh HMAC-SHA256 context with the digest already chosen. Fetching the HMAC
// implementation and choosing its digest each cost a provider lookup, several times the MAC
// itself, so both happen once, into a template that every call duplicates. Should libcrypto fail
// to provide one at first, each call tries again on its own.
MacCtxPtr newHmacSha256Context() {
  const auto build = [] {
    MacPtr mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    if (!mac) return MacCtxPtr();
    MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return MacCtxPtr();
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return MacCtxPtr();
    return ctx;
  };
  static const MacCtxPtr kTemplate = build();
  if (!kTemplate) return build();
  return MacCtxPtr(EVP_MAC_CTX_dup(kTemplate.get()));
}

// Computes HMAC-SHA256 into out; returns whether libcrypto reported success throughout.
bool macInto(const std::string& key, const std::string& data, unsigned char (&out)[kSha256Size]) {
  MacCtxPtr ctx = newHmacSha256Context();
  if (!ctx) return false;
  // data() is never null for a std::string, so an empty key is an explicit zero-length key
  // rather than "keep the previous key".
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  const auto* dataBytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t written = 0;
  return EVP_MAC_init(ctx.get(), keyBytes, key.size(), nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), dataBytes, data.size()) == 1 &&
         EVP_MAC_final(ctx.get(), out, &written, sizeof out) == 1 && written == kSha256Size;
}

}  // namespace

std::string uriEncode(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  // First pass sizes the result exactly: each escaped byte grows by two characters.
  std::size_t length = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    length += isUnreserved(static_cast<unsigned char>(*p)) ? 1 : 3;
  }
  out.reserve(length);
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0x0F]);
    }
  }
  return out;
}

void secureWipe(std::string& text) {
  // Growing to the capacity never reallocates and makes the spare bytes part of the text,
  // so the cleanse reaches whatever an earlier, longer value left there.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::string hexLower(const std::string& bytes) {
  static constexpr char kHexLower[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    out.push_back(kHexLower[c >> 4]);
    out.push_back(kHexLower[c & 0x0F]);
  }
  return out;
}

std::string sha256Hex(std::string text) {
  unsigned char digest[kSha256Size] = {};
  unsigned int written = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &written, EVP_sha256(), nullptr) != 1 ||
      written != kSha256Size) {
    return std::string(2 * kSha256Size, '0');
  }
  return hexLower(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string hmacSha256(std::string key, std::string data) {
  unsigned char mac[kSha256Size] = {};
  const bool ok = macInto(key, data, mac);
  secureWipe(key);
  if (!ok) return std::string(kSha256Size, '\0');
  std::string out(reinterpret_cast<const char*>(mac), sizeof mac);
  OPENSSL_cleanse(mac, sizeof mac);
  return out;
}

}  // namespace snssms
