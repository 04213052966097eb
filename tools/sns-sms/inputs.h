// The recipients and the message of a send, read from the command line, files or stdin.
#ifndef SNSSMS_TOOLS_INPUTS_H
#define SNSSMS_TOOLS_INPUTS_H

#include <string>
#include <vector>

namespace snssms::cli {

// Returns whether number is in E.164 form: a plus sign, a non-zero digit, then 1 to 14 digits.
bool isE164(const std::string& number);

// Appends the numbers of a recipients file: one a line, blanks around it ignored, blank lines
// and lines starting with '#' skipped. Returns an empty text, or what went wrong.
std::string readRecipientsFile(const std::string& path, std::vector<std::string>& numbers);

// Reads a whole file ("-" for standard input). Returns an empty text, or what went wrong.
std::string readWholeFile(const std::string& path, std::string& text);

// Removes line ends at the end of a message read from a file or standard input.
void trimTrailingLineEnds(std::string& text);

}  // namespace snssms::cli

#endif  // SNSSMS_TOOLS_INPUTS_H
