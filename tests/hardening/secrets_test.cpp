// The secret access key, and the signing key derived from it, appear nowhere in what the
// library writes: not on standard output, not in libcurl's verbose trace on standard error,
// not in the request on the wire, not in the stored last response; neither as they are nor
// hex-, base64- or percent-encoded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/plugin_host.h"
#include "signing/digest.h"
#include "signing/sigv4_context.h"
#include "support/endpoint.h"

namespace {

using snssms::test::base64;
using snssms::test::FdCapture;
using snssms::test::LocalEndpoint;
using snssms::test::PluginHost;
using snssms::test::ProxyEnvironment;

const std::string kKey = "AKIASECRETSTEST00001";
// Distinctive, and with '/' and '+' so that its encodings differ from it.
const std::string kSecret = "Zq7/sEcReT+only4Tests/wJ2pV0mL4nB8cR6tY3uH1xK9";
const std::string kPhone = "+15555550100";

std::string hexUpper(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

// Returns the base64 characters that encode bytes whatever their offset in a longer text: for
// each of the three alignments, the groups made of these bytes only.
std::vector<std::string> base64Forms(const std::string& bytes) {
  std::vector<std::string> forms;
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string encoded = base64(std::string(shift, '\0') + bytes);
    const std::size_t first = shift == 0 ? 0 : 4;
    const std::size_t usable = (encoded.size() - first) / 4 * 4 - 4;
    std::string middle = encoded.substr(first, usable);
    forms.push_back(middle);
    // The URL-safe alphabet.
    for (char& c : middle) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    forms.push_back(middle);
  }
  return forms;
}

// Every form in which a secret could be written out.
std::vector<std::string> formsOf(const std::string& secret) {
  std::vector<std::string> forms = {secret, snssms::hexLower(secret), hexUpper(secret),
                                    snssms::uriEncode(secret.c_str())};
  for (const std::string& form : base64Forms(secret)) forms.push_back(form);
  return forms;
}

void expectNoneIn(const std::string& where, const std::string& text,
                  const std::vector<std::string>& forms) {
  for (const std::string& form : forms) {
    EXPECT_EQ(text.find(form), std::string::npos) << "found in " << where << ": " << form;
  }
}

// Returns the value of header name in a request head, empty if absent.
std::string headerValue(const std::string& head, const std::string& name) {
  const std::size_t start = head.find("\r\n" + name + ": ");
  if (start == std::string::npos) return "";
  const std::size_t value = start + 4 + name.size();
  return head.substr(value, head.find("\r\n", value) - value);
}

TEST(SecretsTest, TheSecretIsWrittenNowhere) {
  snssms::test::EndpointOptions options;
  options.credentials = {{kKey, kSecret}};
  LocalEndpoint endpoint(options);
  ProxyEnvironment proxy(endpoint.proxyUrl());
  PluginHost host;
  IAWSsns* client = host.client();
  ASSERT_EQ(client->setConfig(SnsConfig{kKey, kSecret, "arn:aws:iam::1:role/r", "us-west-2"}), 0);

  // An accepted send, one the service refuses, and one whose connection is dropped.
  endpoint.addFault("mode=close");
  std::string out, err;
  std::vector<int> results;
  {
    FdCapture stdoutCapture(STDOUT_FILENO);
    FdCapture stderrCapture(STDERR_FILENO);
    results.push_back(client->sendSms(kPhone, "dropped", ""));
    results.push_back(client->sendSms(kPhone, "accepted", ""));
    results.push_back(client->sendSms("12345", "refused: no E.164 number", ""));
    out = stdoutCapture.text();
    err = stderrCapture.text();
  }
  EXPECT_EQ(results, (std::vector<int>{snssms::kCurlErrorBase + 52, snssms::kSuccess,
                                       snssms::kInvalidParameter}));
  const auto heads = endpoint.requestHeads();
  ASSERT_EQ(heads.size(), 3u);
  std::string wire;
  for (const std::string& head : heads) wire += head;

  // The search would see the secret base64-encoded at any offset of a longer text...
  for (const char* prefix : {"", "a", "ab"}) {
    const std::string encoded = base64(prefix + kSecret + "tail");
    bool seen = false;
    for (const std::string& form : base64Forms(kSecret))
      seen = seen || encoded.find(form) != std::string::npos;
    EXPECT_TRUE(seen) << prefix;
  }
  // ...and the captures hold what they should, so finding nothing in them means something.
  EXPECT_NE(out.find("response----->"), std::string::npos);
  EXPECT_NE(err.find("Authorization: AWS4-HMAC-SHA256 Credential=" + kKey), std::string::npos);

  // The signing key of the request's date: as secret as the key it comes from, for that day.
  const std::string amzDate = headerValue(heads[1], "x-amz-date");
  ASSERT_EQ(amzDate.size(), 16u);
  const std::string signingKey =
      snssms::deriveSigningKey(kSecret, amzDate.substr(0, 8), "us-west-2", "sns");
  ASSERT_EQ(signingKey.size(), 32u);

  std::vector<std::string> forms = formsOf(kSecret);
  for (const std::string& form : formsOf("AWS4" + kSecret)) forms.push_back(form);
  for (const std::string& form : formsOf(signingKey)) forms.push_back(form);
  expectNoneIn("standard output", out, forms);
  expectNoneIn("standard error", err, forms);
  expectNoneIn("the request heads", wire, forms);
  expectNoneIn("the last response", client->getLastResponse(), forms);
}

}  // namespace
