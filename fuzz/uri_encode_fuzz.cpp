// Percent-encoding of arbitrary bytes: the result holds only unreserved bytes and uppercase
// escapes, and decodes back to the input up to its first NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "percent_encoding.h"
#include "signing/digest.h"

using snssms::fuzz::isUnreserved;
using snssms::fuzz::upperHexValue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string encoded = snssms::uriEncode(input.c_str());
  const std::string expected = input.substr(0, input.find('\0'));

  std::string decoded;
  std::size_t escapes = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    if (isUnreserved(c)) {
      decoded.push_back(static_cast<char>(c));
      continue;
    }
    // Anything else must be a complete escape with two uppercase hex digits...
    if (c != '%' || i + 2 >= encoded.size()) std::abort();
    const int high = upperHexValue(encoded[i + 1]);
    const int low = upperHexValue(encoded[i + 2]);
    if (high < 0 || low < 0) std::abort();
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    // ...of a byte that needed escaping: unreserved bytes travel as themselves.
    if (isUnreserved(byte)) std::abort();
    decoded.push_back(static_cast<char>(byte));
    ++escapes;
    i += 2;
  }
  if (decoded != expected) std::abort();
  if (encoded.size() != expected.size() + 2 * escapes) std::abort();
  // A null pointer is the empty text.
  if (!snssms::uriEncode(nullptr).empty()) std::abort();
  return 0;
}
