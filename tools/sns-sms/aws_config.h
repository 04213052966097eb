// Finds credentials, region and CA bundle the way the provider's own tools do: command line,
// environment, then the named profile of the shared credentials and config files.
#ifndef SNSSMS_TOOLS_AWS_CONFIG_H
#define SNSSMS_TOOLS_AWS_CONFIG_H

#include <optional>
#include <string>

namespace snssms::cli {

// What the command line gave; empty texts mean "not given".
struct ConfigRequest {
  std::string region;
  std::string profile;
  std::string caBundle;
};

// The settings of a send, each with a short text that says where it came from.
struct Settings {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string region;
  std::string caBundle;  // empty: none configured
  std::string profile;
  std::string credentialSource;
  std::string regionSource;
  std::string caBundleSource;
};

// A configuration problem, with a message that says what is wrong and what to do.
struct ConfigProblem {
  std::string message;
  // True when the problem lies in a command-line value (bad usage) rather than in the
  // environment or the files.
  bool usage = false;
};

// Resolves the settings. Credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY unless
// --profile was given, then the profile in the credentials file, then in the config file.
// Region: --region, AWS_REGION, AWS_DEFAULT_REGION, then the profile. The profile is --profile,
// AWS_PROFILE or "default"; AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE override the paths
// ~/.aws/credentials and ~/.aws/config. Returns the problem when one was found.
std::optional<ConfigProblem> resolveSettings(const ConfigRequest& request, Settings& settings);

// Returns whether text has the form of a region name such as "eu-west-1".
bool isRegionName(const std::string& text);

}  // namespace snssms::cli

#endif  // SNSSMS_TOOLS_AWS_CONFIG_H
