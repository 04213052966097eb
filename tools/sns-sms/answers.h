// Reads the service's answers out of what the plug-in left behind: the accepted answer from
// the plug-in's captured standard output, the refused one from getLastResponse.
#ifndef SNSSMS_TOOLS_ANSWERS_H
#define SNSSMS_TOOLS_ANSWERS_H

#include <string>

namespace snssms::cli {

struct ServiceAnswer {
  std::string messageId;
  std::string requestId;
  std::string errorCode;
  std::string errorMessage;
};

// Returns the body of the last answer the plug-in printed ("response----->BODY" lines carry
// the whole body received so far), or an empty text when there is none.
std::string lastPrintedBody(const std::string& capturedOutput);

// Parses a Publish answer or an error document; fields it does not find stay empty.
ServiceAnswer parseAnswer(const std::string& body);

// Returns the status code of the service's last HTTP status line in libcurl's verbose trace,
// or 0 when there is none.
int lastTracedStatus(const std::string& trace);

}  // namespace snssms::cli

#endif  // SNSSMS_TOOLS_ANSWERS_H
