// Micro benchmarks of the pure work of one send: percent-encoding, the digests, the signature
// and the request texts. Run by scripts/bench; the targets are checked by bench/e2e.py from the
// JSON output.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "publish/publish.h"
#include "signing/digest.h"
#include "signing/sigv4_context.h"

namespace {

// 2024-03-05 07:08:09 UTC.
constexpr std::int64_t kFixedTime = 1709622489;
const std::string kAccessKeyId = "AKIAIOSFODNN7EXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kRegion = "us-west-2";
const std::string kRole = "arn:aws:iam::123456789012:role/SNSSuccessFeedback";
const std::string kPhone = "+15551234567";

// Returns a 160-byte SMS text: words, digits, punctuation and blanks, as a real one has.
std::string smsText() {
  std::string text =
      "Your verification code is 482913. It expires in 10 minutes; do not share it with anyone. "
      "Questions? Reply HELP or visit example.com/help (msg & data rates apply)!";
  text.resize(160, '.');
  return text;
}

const std::string kMessage = smsText();

std::string sampleCanonicalRequest() {
  const std::string host = snssms::publish::endpointHost(kRegion);
  return snssms::publish::canonicalRequest(
      host, snssms::publish::canonicalQueryString(kRole, kMessage, kPhone), "20240305T070809Z");
}

void BM_UriEncode160(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(snssms::uriEncode(kMessage.c_str()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 160);
}
BENCHMARK(BM_UriEncode160);

void BM_Sha256HexCanonicalRequest(benchmark::State& state) {
  const std::string request = sampleCanonicalRequest();
  for (auto _ : state) {
    benchmark::DoNotOptimize(snssms::sha256Hex(request));
  }
  state.SetLabel(std::to_string(request.size()) + " bytes");
}
BENCHMARK(BM_Sha256HexCanonicalRequest);

void BM_HmacSha256StringToSign(benchmark::State& state) {
  const std::string key(32, '\x5a');
  const std::string data = snssms::buildStringToSign(sampleCanonicalRequest(), "20240305T070809Z",
                                                     "20240305", kRegion, "sns");
  for (auto _ : state) {
    benchmark::DoNotOptimize(snssms::hmacSha256(key, data));
  }
  state.SetLabel(std::to_string(data.size()) + " bytes");
}
BENCHMARK(BM_HmacSha256StringToSign);

// The string to sign, the four-step key chain and the final MAC of one send.
void BM_ComputeSignature(benchmark::State& state) {
  snssms::SigV4Context context;
  context.setTime(kFixedTime);
  context.secretAccessKey = kSecret;
  context.region = kRegion;
  context.canonicalRequest = sampleCanonicalRequest();
  for (auto _ : state) {
    benchmark::DoNotOptimize(context.computeSignature());
  }
}
BENCHMARK(BM_ComputeSignature);

// Every text a send builds besides the signature: host, canonical query string, canonical
// request, URL, the four header lines and the Authorization value.
void BM_AllRequestTexts(benchmark::State& state) {
  namespace publish = snssms::publish;
  const std::string amzDate = "20240305T070809Z";
  const std::string dateStamp = "20240305";
  const std::string signature(64, 'a');
  for (auto _ : state) {
    const std::string host = publish::endpointHost(kRegion);
    const std::string query = publish::canonicalQueryString(kRole, kMessage, kPhone);
    std::string request = publish::canonicalRequest(host, query, amzDate);
    std::string url = publish::requestUrl(host, kRole, kPhone, kMessage);
    std::string action = publish::headerLine("Action", "Publish");
    std::string version = publish::headerLine("Version", "2010-03-31");
    std::string date = publish::headerLine("x-amz-date", amzDate);
    std::string authorization = publish::headerLine(
        "Authorization", publish::authorizationValue(kAccessKeyId, dateStamp, kRegion, signature));
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(url);
    benchmark::DoNotOptimize(action);
    benchmark::DoNotOptimize(version);
    benchmark::DoNotOptimize(date);
    benchmark::DoNotOptimize(authorization);
  }
}
BENCHMARK(BM_AllRequestTexts);

}  // namespace

BENCHMARK_MAIN();
