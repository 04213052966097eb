// The digest helpers when libcrypto itself fails: with only OpenSSL's "null" provider loaded
// no SHA-256 or HMAC implementation can be fetched. This runs in its own executable because the
// provider must be loaded before anything else in the process uses libcrypto.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>

#include "signing/digest.h"
#include "signing/sigv4_context.h"

namespace snssms {
namespace {

TEST(LibcryptoFailure, ResultsKeepTheirLengthsAndCannotVerify) {
  // Loading a provider explicitly stops libcrypto from falling back to the default one.
  OSSL_PROVIDER* nullProvider = OSSL_PROVIDER_load(nullptr, "null");
  ASSERT_NE(nullProvider, nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (sha256 != nullptr) {
    EVP_MD_free(sha256);
    OSSL_PROVIDER_unload(nullProvider);
    GTEST_SKIP() << "the OpenSSL configuration activates a provider with SHA-256";
  }

  EXPECT_EQ(sha256Hex("abc"), std::string(64, '0'));
  EXPECT_EQ(hmacSha256("key", "data"), std::string(32, '\0'));

  SigV4Context ctx;
  ctx.setTime(1709622489);
  ctx.secretAccessKey = "secret";
  ctx.canonicalRequest = "GET\n/\n";
  EXPECT_EQ(ctx.computeSignature(), std::string(64, '0'));
  EXPECT_EQ(ctx.signingKey.size(), 32u);
  EXPECT_EQ(ctx.stringToSign.size(), 134u);

  OSSL_PROVIDER_unload(nullProvider);
}

}  // namespace
}  // namespace snssms
