// uriEncode, sha256Hex and hmacSha256 against published vectors and byte-level edge cases.
#include "signing/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace snssms {
namespace {

using namespace std::string_literals;

struct Sha256Vector {
  const char* name;
  std::string message;
  const char* digest;
};

TEST(Sha256Hex, MatchesFips180Vectors) {
  const Sha256Vector vectors[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448-bit two-block message", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"one million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // All three bytes are hashed, not just the "a" before the NUL.
      {"inner NUL", "a\0b"s, "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Sha256Vector& v : vectors) {
    EXPECT_EQ(sha256Hex(v.message), v.digest) << v.name;
  }
}

TEST(Sha256Hex, LeavesTheCallersTextUnchanged) {
  const std::string text = "abc";
  std::string copy = text;
  sha256Hex(copy);
  EXPECT_EQ(copy, text);
}

struct HmacVector {
  const char* name;
  std::string key;
  std::string data;
  const char* mac;  // Hex; shorter than 64 digits means compare only that prefix.
};

TEST(HmacSha256, MatchesRfc4231Vectors) {
  const HmacVector vectors[] = {
      {"RFC 4231 case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC 4231 case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"RFC 4231 case 4",
       "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
       "\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"RFC 4231 case 5 (truncated to 128 bits)", std::string(20, '\x0c'), "Test With Truncation",
       "a3b6167473100ee06e0c796c2955552b"},
      {"RFC 4231 case 6 (131-byte key)", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"RFC 4231 case 7 (131-byte key, long data)", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and data", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const HmacVector& v : vectors) {
    const std::string mac = hmacSha256(v.key, v.data);
    ASSERT_EQ(mac.size(), 32u) << v.name;
    const std::string expected = v.mac;
    EXPECT_EQ(hexLower(mac).substr(0, expected.size()), expected) << v.name;
  }
}

TEST(HmacSha256, TakesTheKeyFirst) {
  const std::string key = "Jefe";
  const std::string data = "what do ya want for nothing?";
  EXPECT_NE(hmacSha256(data, key), hmacSha256(key, data));
  // The callee wipes only its own copy of the key.
  EXPECT_EQ(key, "Jefe");
}

TEST(HmacSha256, UsesAKeyWithZeroBytesWhole) {
  // This MAC holds 0x00 at offsets 20 and 31; as a key all 32 bytes count, not the 20 before
  // the first NUL.
  const std::string key = hmacSha256("k", "85");
  ASSERT_EQ(hexLower(key), "e8923a979e7489400b69874f08af58a8e884f65c00e9e26ef110b13309586800");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(hexLower(hmacSha256(key, "next")),
            "755286dd275b1f186214ffa9aff2d3dc9d953ec77f0d37cdcc93a8e313702656");
  EXPECT_NE(hmacSha256(key, "next"), hmacSha256(key.substr(0, 20), "next"));
}

std::string allBytesFrom(int first, int last) {
  std::string text;
  for (int c = first; c <= last; ++c) text.push_back(static_cast<char>(c));
  return text;
}

std::string escapesFrom(int first, int last) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int c = first; c <= last; ++c) {
    text += '%';
    text += kHex[c >> 4];
    text += kHex[c & 0x0F];
  }
  return text;
}

struct EncodeCase {
  const char* name;
  std::string input;  // Passed to uriEncode as a NUL-terminated string.
  std::string output;
};

TEST(UriEncode, EncodesByteByByte) {
  std::string thousandEscapes;
  for (int i = 0; i < 1000; ++i) thousandEscapes += "%20";
  const EncodeCase cases[] = {
      {"empty", "", ""},
      {"unreserved set unchanged",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"},
      {"space is %20, not +", "Hello World!", "Hello%20World%21"},
      {"international phone number", "+123", "%2B123"},
      {"reserved characters", "+/=&%:*", "%2B%2F%3D%26%25%3A%2A"},
      {"query-like text", "a+b=c&d/e", "a%2Bb%3Dc%26d%2Fe"},
      {"control bytes", allBytesFrom(0x01, 0x1F) + "\x7f", escapesFrom(0x01, 0x1F) + "%7F"},
      {"every byte 0x80-0xFF in uppercase", allBytesFrom(0x80, 0xFF), escapesFrom(0x80, 0xFF)},
      {"UTF-8 e acute", "\xC3\xA9", "%C3%A9"},
      {"existing escape re-escaped", "%41", "%2541"},
      {"remaining printable ASCII", " !\"#$'(),;<>?@[\\]^`{|}",
       "%20%21%22%23%24%27%28%29%2C%3B%3C%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D"},
      // The same value and result as botocore's canonical query string in botocore-sns.txt.
      {"as botocore encodes a message", "Caf\xC3\xA9 a+b=c&d/e 100% *",
       "Caf%C3%A9%20a%2Bb%3Dc%26d%2Fe%20100%25%20%2A"},
      {"stops at the first NUL", "ab\0cd"s, "ab"},
      {"1000 spaces", std::string(1000, ' '), thousandEscapes},
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(uriEncode(c.input.c_str()), c.output) << c.name;
  }
}

TEST(UriEncode, NullPointerGivesEmptyText) {
  EXPECT_EQ(uriEncode(nullptr), "");
}

}  // namespace
}  // namespace snssms
