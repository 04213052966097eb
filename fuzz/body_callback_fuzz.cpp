// The body callback fed arbitrary pieces: every piece is accepted whole and the body is their
// concatenation, NUL bytes and all.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/http_transfer.h"

// The callback prints the whole body so far after every piece; that output goes nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  snssms::HttpResponse response;
  std::string expected;
  while (provider.remaining_bytes() > 0) {
    const auto length = provider.ConsumeIntegralInRange<std::size_t>(0, 512);
    std::string piece = provider.ConsumeBytesAsString(length);
    const std::size_t got = piece.size();
    // libcurl's item size is 1; an item size of the whole piece with a count of 1 is the same.
    const bool whole = got > 0 && provider.ConsumeBool();
    const std::size_t accepted = whole ? snssms::onBodyChunk(piece.data(), got, 1, &response)
                                       : snssms::onBodyChunk(piece.data(), 1, got, &response);
    if (accepted != got) std::abort();
    expected += piece;
    if (response.body != expected) std::abort();
  }
  if (response.getBody() != expected) std::abort();
  if (response.status != 0 || !response.headers.empty()) std::abort();
  return 0;
}
