// Turns the body of a refused SNS answer into a result code.
#ifndef SNSSMS_CLIENT_SERVICE_ERROR_H
#define SNSSMS_CLIENT_SERVICE_ERROR_H

#include <string_view>

namespace snssms {

// Returns 701 to 719 for a service error code of the table, 720 for any other code, and 900
// when the body lacks "<Error>", "<Code>" or "</Code>", or "</Code>" comes first.
[[nodiscard]] int mapServiceErrorBody(std::string_view body);

}  // namespace snssms

#endif  // SNSSMS_CLIENT_SERVICE_ERROR_H
