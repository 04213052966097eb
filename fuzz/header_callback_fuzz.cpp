// The header callback fed arbitrary bytes, cut into lines at arbitrary points, compared with a
// plain reference reading of the same lines: the status (second word of the last "HTTP/" line,
// read like atoi) and the first value of every header name must agree.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "http/http_transfer.h"

namespace {

struct Reference {
  std::int32_t status = 0;
  std::map<std::string, std::string> headers;
};

// atoi's reading of a word, with values beyond the 32-bit range clamped to it.
std::int32_t clampedAtoi(const std::string& word) {
  const long long value = std::strtoll(word.c_str(), nullptr, 10);
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

void referenceLine(Reference& reference, const std::string& line) {
  if (line.rfind("HTTP/", 0) == 0) {
    std::istringstream words(line);
    words.imbue(std::locale::classic());
    std::string version, code;
    if (words >> version >> code) reference.status = clampedAtoi(code);
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  std::size_t start = colon + 1;
  while (start < line.size() && line[start] == ' ') ++start;
  if (start == line.size()) return;
  std::size_t end = start;
  while (end < line.size() && line[end] != '\r' && line[end] != '\n') ++end;
  reference.headers.insert({line.substr(0, colon), line.substr(start, end - start)});
}

// Cuts the input the way libcurl does (after every line feed) or at lengths the input chooses.
std::vector<std::string> cutLines(FuzzedDataProvider& provider) {
  std::vector<std::string> lines;
  if (provider.ConsumeBool()) {
    const std::string text = provider.ConsumeRemainingBytesAsString();
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::size_t next = end == std::string::npos ? text.size() : end + 1;
      lines.push_back(text.substr(start, next - start));
      start = next;
    }
    return lines;
  }
  while (provider.remaining_bytes() > 0) {
    const auto length = provider.ConsumeIntegralInRange<std::size_t>(0, 300);
    lines.push_back(provider.ConsumeBytesAsString(length));
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::vector<std::string> lines = cutLines(provider);

  snssms::HttpResponse response;
  Reference reference;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    const std::size_t length = line.size();
    // libcurl passes an item size of 1; other factorings of the same length must read alike.
    const std::size_t itemSize = (i % 2 == 1 && length % 2 == 0 && length > 0) ? 2 : 1;
    const std::size_t count = length / itemSize;
    if (snssms::onHeaderLine(line.data(), itemSize, count, &response) != length) std::abort();
    referenceLine(reference, lines[i]);
  }
  if (response.status != reference.status) std::abort();
  if (response.headers != reference.headers) std::abort();
  if (!response.body.empty()) std::abort();
  return 0;
}
