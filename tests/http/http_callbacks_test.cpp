// The status-line and header-line rules and the body callback, driven with the byte buffers
// libcurl hands over: not NUL-terminated, and followed here by junk that must not be read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "http/http_transfer.h"
#include "http/output_capture.h"

namespace snssms {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Returns all bytes of a string literal, NUL bytes inside it included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the literal's closing NUL, so N - 1 drops only that byte: "x\0y" has N = 4 and gives
  // 3 bytes. Without the length the string would end after the x.
  return std::string(literal, N - 1);
}

// Passes line to onHeaderLine from a buffer whose bytes after the line are junk that would
// change the outcome if it were read. Returns the callback's result.
std::size_t feedHeaderLine(HttpResponse& response, const std::string& line) {
  // The junk begins with a digit and holds a colon, so reading on shows up: "HTTP/1.1 201" would
  // become 2017, and "X-D:" would gain a value and be stored.
  std::string buffer = line + "7 junk: x\r\n";
  return onHeaderLine(&buffer[0], 1, line.size(), &response);
}

// Copying the map into a list of pairs makes its iteration order part of the comparison.
HeaderList entries(const HttpResponse& response) {
  return HeaderList(response.headers.begin(), response.headers.end());
}

struct StatusCase {
  const char* name;
  std::vector<std::string> lines;
  std::int32_t expected;  // every case starts from status 555
};

// The code is read like a leading integer: blanks are skipped, a sign is taken, and digits count
// up to the first other byte, so "20x" gives 20 and "abc" gives 0. Out-of-range numbers stop at
// the int32 limits. The NUL case splits its literal because "\0" directly followed by "01" would
// be the single octal escape \001.
const StatusCase kStatusCases[] = {
    {"ContinueThenOk", {"HTTP/1.1 100 Continue\r\n", "HTTP/1.1 200 OK\r\n"}, 200},
    {"Http2", {"HTTP/2 403\r\n"}, 403},
    {"VersionAlone", {"HTTP/1.1\r\n"}, 555},
    {"VersionAloneNoLineEnd", {"HTTP/1.1"}, 555},
    {"LastLineWithCodeDecides", {"HTTP/1.1 404 Not Found\r\n", "HTTP/1.1 \r\n"}, 404},
    {"NonNumericCode", {"HTTP/1.1 abc\r\n"}, 0},
    {"DigitsThenLetter", {"HTTP/1.1 20x OK\r\n"}, 20},
    {"CodeWithoutLineEnd", {"HTTP/1.1 201"}, 201},
    {"TabsAndSpaces", {"HTTP/1.1 \t 302\tFound\r\n"}, 302},
    {"VerticalTabAndFormFeedSeparate", {"HTTP/1.1\v\f301\r\n"}, 301},
    {"Signs", {"HTTP/1.1 -5\r\n"}, -5},
    {"PlusSign", {"HTTP/1.1 +204\r\n"}, 204},
    {"CodeBeyondInt32Clamped", {"HTTP/1.1 99999999999\r\n"}, 2147483647},
    {"NegativeBeyondInt32Clamped", {"HTTP/1.1 -99999999999\r\n"}, -2147483647 - 1},
    {"NulInsideCode",
     {bytes("HTTP/1.1 2\0"
            "01\r\n")},
     2},
};

TEST(HttpStatusLine, Table) {
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.name);
    HttpResponse direct;
    HttpResponse viaCallback;
    // No code in the table produces 555, so an expected 555 means the line left the status alone,
    // unlike a line that stores 0.
    direct.status = viaCallback.status = 555;
    for (const std::string& line : c.lines) {
      direct.parseStatusLine(line);
      EXPECT_EQ(feedHeaderLine(viaCallback, line), line.size());
    }
    EXPECT_EQ(direct.status, c.expected);
    EXPECT_EQ(viaCallback.status, c.expected);
    EXPECT_TRUE(viaCallback.headers.empty());
  }
}

// Lines that do not begin with "HTTP/" are header lines, and without a colon they add nothing.
TEST(HttpStatusLine, OnlyHttpSlashAtTheStartIsAStatusLine) {
  // The bare "HTTP/" does begin like a status line but carries no code, so 555 must survive there
  // too. Reading into the junk would make it "HTTP/7 junk: x", with a code that parses as 0.
  for (const char* line : {"http/1.1 200 OK\r\n", " HTTP/1.1 200 OK\r\n", "XHTTP/1.1 200\r\n",
                           "HTTP 200\r\n", "HTTP/"}) {
    SCOPED_TRACE(line);
    HttpResponse response;
    response.status = 555;
    feedHeaderLine(response, line);
    EXPECT_EQ(response.status, 555);
    EXPECT_TRUE(response.headers.empty());
  }
}

struct HeaderCase {
  const char* name;
  std::vector<std::string> lines;
  HeaderList expected;  // in the map's order
};

// The first colon splits the line, only spaces are skipped before the value, and the value ends at
// the first CR or LF. An empty value is stored only when a line end follows it: "X-C:\r\n" adds an
// entry, "X-D:" does not. The first value of a name wins, and names differing in case are
// separate.
const HeaderCase kHeaderCases[] = {
    {"Plain", {"Content-Type: text/xml\r\n"}, {{"Content-Type", "text/xml"}}},
    {"TrailingSpacesKept", {"X-A:   v  \r\n"}, {{"X-A", "v  "}}},
    {"TabAfterColonKept", {"X-B:\tv\r\n"}, {{"X-B", "\tv"}}},
    {"EmptyValueWithLineEnd", {"X-C:\r\n"}, {{"X-C", ""}}},
    {"SpacesThenLineEnd", {"X-C:   \r\n"}, {{"X-C", ""}}},
    {"OnlySpacesNoLineEnd", {"X-D:   "}, {}},
    {"NothingAfterColon", {"X-D:"}, {}},
    {"SpaceBeforeColonInName", {"Name : v\r\n"}, {{"Name ", "v"}}},
    {"SpaceAtStartInName", {" Lead: v\r\n"}, {{" Lead", "v"}}},
    {"LaterColonsInValue", {"a:b:c\r\n"}, {{"a", "b:c"}}},
    {"EmptyName", {":v\r\n"}, {{"", "v"}}},
    {"NoLineEnd", {"X-G: v"}, {{"X-G", "v"}}},
    {"BareLineFeed", {"X-F: v\n"}, {{"X-F", "v"}}},
    {"FirstCrEndsValue", {"X-H: a\rb\r\n"}, {{"X-H", "a"}}},
    {"NulByteKept", {bytes("X-J: a\0b\r\n")}, {{"X-J", bytes("a\0b")}}},
    {"FirstValueWinsCaseDistinct",
     {"X-E: 1\r\n", "X-E: 2\r\n", "x-e: 3\r\n"},
     {{"X-E", "1"}, {"x-e", "3"}}},
    {"EmptyLine", {"\r\n"}, {}},
    {"NoColon", {"no colon here\r\n"}, {}},
    {"ByteOrder",
     {"b: 1\r\n", "ab: 2\r\n", "a: 3\r\n", "B: 4\r\n", "\xff: 5\r\n"},
     {{"B", "4"}, {"a", "3"}, {"ab", "2"}, {"b", "1"}, {"\xff", "5"}}},
};

TEST(HttpHeaderLine, Table) {
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    HttpResponse direct;
    HttpResponse viaCallback;
    for (const std::string& line : c.lines) {
      direct.parseHeaderLine(line);
      EXPECT_EQ(feedHeaderLine(viaCallback, line), line.size());
    }
    EXPECT_EQ(entries(direct), c.expected);
    EXPECT_EQ(entries(viaCallback), c.expected);
    EXPECT_EQ(viaCallback.status, 0);
  }
}

// One piece as libcurl passes it: bytes plus item size and count.
struct Piece {
  std::string bytes;
  std::size_t size;
  std::size_t count;
};

struct BodyCase {
  const char* name;
  std::vector<Piece> pieces;
  std::string body;
  std::string printed;
};

// Each call appends its piece and then prints the whole body so far as a C string, so a, b, c
// print as a, ab, abc. A NUL cuts the printed text but not the stored body.
const BodyCase kBodyCases[] = {
    {"GrowingLines",
     {{"a", 1, 1}, {"b", 1, 1}, {"c", 1, 1}},
     "abc",
     "response----->a\nresponse----->ab\nresponse----->abc\n"},
    {"NulStoredWholePrintedUpToIt",
     {{bytes("x\0y"), 1, 3}, {"z", 1, 1}},
     bytes("x\0yz"),
     "response----->x\nresponse----->x\n"},
    {"ZeroBytePiecePrintsBodySoFar",
     {{"ab", 1, 2}, {"", 1, 0}},
     "ab",
     "response----->ab\nresponse----->ab\n"},
    {"ZeroBytesFirst", {{"", 1, 0}}, "", "response----->\n"},
    {"SizeTimesCount", {{"abcdef", 2, 3}}, "abcdef", "response----->abcdef\n"},
};

TEST(HttpBodyChunk, Table) {
  for (const BodyCase& c : kBodyCases) {
    SCOPED_TRACE(c.name);
    HttpResponse response;
    // Results are compared only after the capture ends, because a failed expectation prints to
    // standard output and would land in the captured text.
    std::vector<std::size_t> results;
    const std::string printed = test::captureFd(STDOUT_FILENO, [&] {
      for (const Piece& piece : c.pieces) {
        std::string buffer = piece.bytes + "junk";
        results.push_back(onBodyChunk(&buffer[0], piece.size, piece.count, &response));
      }
    });
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // libcurl takes any count other than size times count as a failed write and aborts the
      // transfer; 2 times 3 must return 6.
      EXPECT_EQ(results[i], c.pieces[i].size * c.pieces[i].count);
    }
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.getBody(), c.body);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.headers.empty());
  }
}

}  // namespace
}  // namespace snssms
