// Names and classes of the plug-in's result codes, as the command-line tool reports them.
#ifndef SNSSMS_TOOLS_RESULT_CODES_H
#define SNSSMS_TOOLS_RESULT_CODES_H

#include <cstdio>
#include <string>

namespace snssms::cli {

// The exit statuses of the tool, the same as the provider's own command-line tool uses.
constexpr int kExitOk = 0;
constexpr int kExitInterrupted = 130;
constexpr int kExitUsage = 252;
constexpr int kExitConfiguration = 253;
constexpr int kExitRefused = 254;
constexpr int kExitFailed = 255;

// What a result of sendSms says about the message.
enum class Outcome {
  kAccepted,       // the service took the message
  kRefused,        // the service answered and refused it
  kFailed,         // no usable answer: network, time-out, TLS or an internal failure
  kConfiguration,  // the plug-in found its configuration incomplete; nothing was sent
};

struct ResultInfo {
  Outcome outcome;
  // A short name such as "InvalidParameter", "TimedOut", "CurlError" or "HttpStatus".
  std::string name;
  // One sentence on what the code means.
  std::string meaning;
};

// Describes a result of sendSms. isHttpStatus tells whether a code from 301 to 399, where
// libcurl's codes and HTTP statuses overlap, was an HTTP status of the answer.
ResultInfo describeResult(int code, bool isHttpStatus);

// Returns the exit status for one outcome.
int exitStatusFor(Outcome outcome);

// Prints the table of result codes and of exit statuses.
void printCodeTable(std::FILE* out);

}  // namespace snssms::cli

#endif  // SNSSMS_TOOLS_RESULT_CODES_H
