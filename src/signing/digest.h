// Percent-encoding, SHA-256 and HMAC-SHA256 for request signing. Pure functions, no state.
#ifndef SNSSMS_SIGNING_DIGEST_H
#define SNSSMS_SIGNING_DIGEST_H

#include <string>

namespace snssms {

// Returns the bytes before the first NUL of text with every byte outside the RFC 3986
// unreserved set (A-Z a-z 0-9 - . _ ~) written as "%XX" in uppercase hex. A null pointer
// gives the empty text.
std::string uriEncode(const char* text);

// Returns the SHA-256 digest of all bytes of text as 64 lowercase hex characters.
// If libcrypto fails, returns 64 '0' characters: the length callers rely on holds, and a
// request signed over that value is refused by the service instead of going out unsigned.
std::string sha256Hex(std::string text);

// Returns the 32 raw bytes of HMAC-SHA256 of data under key (all bytes of both counted).
// If libcrypto fails, returns 32 zero bytes, for the same reason as sha256Hex. The callee's
// copy of the key is wiped before returning.
std::string hmacSha256(std::string key, std::string data);

// Returns bytes as lowercase hex, two digits per byte, high nibble first.
std::string hexLower(const std::string& bytes);

// Overwrites every byte text owns, spare capacity included, and leaves it empty. Used for
// copies of the secret and of derived keys before they are released.
void secureWipe(std::string& text);

}  // namespace snssms

#endif  // SNSSMS_SIGNING_DIGEST_H
