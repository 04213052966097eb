// The "send" command: checks its inputs, loads and configures the plug-in, sends to each
// recipient and reports every outcome.
#ifndef SNSSMS_TOOLS_SEND_COMMAND_H
#define SNSSMS_TOOLS_SEND_COMMAND_H

#include <string>
#include <vector>

namespace snssms::cli {

struct SendOptions {
  std::vector<std::string> to;
  std::string recipientsFile;
  std::string message;
  bool messageGiven = false;
  std::string messageFile;
  std::string region;
  std::string role;
  std::string profile;
  std::string library;
  std::string caBundle;
  bool json = false;
  bool trace = false;
  bool noValidate = false;
  bool noProgress = false;
  bool dryRun = false;
};

// Runs the command and returns the process's exit status.
int runSend(const SendOptions& options);

}  // namespace snssms::cli

#endif  // SNSSMS_TOOLS_SEND_COMMAND_H
