// Reference pieces of RFC 3986 percent-encoding for the fuzz targets, written independently of
// the library's encoder so that the targets check it rather than restate it.
#ifndef SNSSMS_FUZZ_PERCENT_ENCODING_H
#define SNSSMS_FUZZ_PERCENT_ENCODING_H

namespace snssms::fuzz {

inline bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Returns the value of an uppercase hex digit, -1 for any other character.
inline int upperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace snssms::fuzz

#endif  // SNSSMS_FUZZ_PERCENT_ENCODING_H
