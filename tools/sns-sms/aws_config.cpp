#include "aws_config.h"

#include <ini.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace snssms::cli {
namespace {

using Section = std::map<std::string, std::string>;

// One INI file as the provider's tools read it: sections by name, keys in lowercase.
struct IniFile {
  std::string path;
  bool exists = false;
  std::map<std::string, Section> sections;
  // Keys whose line was longer than the INI reader's line buffer, by section.
  std::map<std::string, std::set<std::string>> truncated;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The reader's view of the file: libinih reads through a fixed line buffer, so a longer line
// (a session token, typically) is cut at the buffer's end, the rest of it skipped, and the cut
// remembered so that a cut value is never used.
struct LineSource {
  std::FILE* file = nullptr;
  bool lastLineCut = false;
  IniFile* ini = nullptr;
};

char* readLine(char* buffer, int size, void* stream) {
  auto* source = static_cast<LineSource*>(stream);
  if (std::fgets(buffer, size, source->file) == nullptr) return nullptr;
  const std::size_t length = std::strlen(buffer);
  source->lastLineCut = false;
  if (length > 0 && buffer[length - 1] != '\n') {
    int next = std::fgetc(source->file);
    if (next != EOF && next != '\n') {
      source->lastLineCut = true;
      while (next != EOF && next != '\n') next = std::fgetc(source->file);
    }
  }
  return buffer;
}

int storeValue(void* user, const char* section, const char* name, const char* value) {
  auto* source = static_cast<LineSource*>(user);
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  source->ini->sections[section][key] = value;
  if (source->lastLineCut) source->ini->truncated[section].insert(key);
  return 1;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string homeDirectory() {
  std::string home = environment("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return ".";
}

// Expands a leading "~/" the way a shell would.
std::string expandHome(const std::string& path) {
  if (path == "~") return homeDirectory();
  if (path.rfind("~/", 0) == 0) return homeDirectory() + path.substr(1);
  return path;
}

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<ConfigProblem> loadIni(const std::string& path, IniFile& ini) {
  ini.path = path;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return ConfigProblem{"cannot read " + path + ": " + std::strerror(errno) +
                         "; fix its permissions or point the variable that names it elsewhere"};
  }
  ini.exists = true;
  LineSource source{file.get(), false, &ini};
  // A line that is not "name = value", "[section]" or a comment is skipped, as long as the
  // settings this tool reads are well formed.
  ini_parse_stream(readLine, &source, storeValue, &source);
  return std::nullopt;
}

// Returns the config file's profiles by name: "[profile NAME]" sections, and "[default]".
std::map<std::string, Section> configProfiles(const IniFile& config,
                                              std::map<std::string, std::set<std::string>>& cut) {
  std::map<std::string, Section> profiles;
  for (const auto& [name, section] : config.sections) {
    std::string profile;
    if (name == "default") {
      profile = name;
    } else if (name.rfind("profile", 0) == 0 && name.size() > 7 &&
               std::isspace(static_cast<unsigned char>(name[7]))) {
      profile = trim(name.substr(7));
    } else {
      continue;
    }
    for (const auto& [key, value] : section) profiles[profile][key] = value;
    if (auto found = config.truncated.find(name); found != config.truncated.end()) {
      cut[profile].insert(found->second.begin(), found->second.end());
    }
  }
  return profiles;
}

const std::string* lookup(const Section* section, const char* key) {
  if (section == nullptr) return nullptr;
  auto found = section->find(key);
  if (found == section->end() || found->second.empty()) return nullptr;
  return &found->second;
}

bool wasCut(const std::map<std::string, std::set<std::string>>& cut, const std::string& profile,
            const char* key) {
  auto found = cut.find(profile);
  return found != cut.end() && found->second.count(key) > 0;
}

constexpr const char* kSessionTokenRefusal =
    " holds temporary credentials (a session token), which sns-sms cannot use: the plug-in "
    "signs with a long-term access key and sends no session token. Use an IAM user's access "
    "key instead";

// Takes the access key pair from one profile section; returns a problem, or fills settings
// and sets found.
std::optional<ConfigProblem> takeKeys(const Section* section, const std::string& where,
                                      const std::map<std::string, std::set<std::string>>& cut,
                                      const std::string& profile, Settings& settings, bool& found) {
  const std::string* id = lookup(section, "aws_access_key_id");
  const std::string* secret = lookup(section, "aws_secret_access_key");
  if (id == nullptr && secret == nullptr) return std::nullopt;
  if (id == nullptr || secret == nullptr) {
    return ConfigProblem{where + " has " +
                         (id == nullptr ? "aws_secret_access_key but no aws_access_key_id"
                                        : "aws_access_key_id but no aws_secret_access_key") +
                         "; add the missing line (aws configure writes both)"};
  }
  if (lookup(section, "aws_session_token") != nullptr ||
      lookup(section, "aws_security_token") != nullptr) {
    return ConfigProblem{where + kSessionTokenRefusal + "."};
  }
  for (const char* key : {"aws_access_key_id", "aws_secret_access_key"}) {
    if (wasCut(cut, profile, key)) {
      return ConfigProblem{where + ": the line of " + std::string(key) + " is too long"};
    }
  }
  settings.accessKeyId = *id;
  settings.secretAccessKey = *secret;
  settings.credentialSource = where;
  found = true;
  return std::nullopt;
}

bool isReadableFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
  return file != nullptr;
}

std::optional<ConfigProblem> resolveCaBundle(const ConfigRequest& request, const Section* merged,
                                             Settings& settings) {
  std::string bundle;
  bool usage = false;
  if (!request.caBundle.empty()) {
    bundle = request.caBundle;
    settings.caBundleSource = "--ca-bundle";
    usage = true;
  } else if (std::string value = environment("AWS_CA_BUNDLE"); !value.empty()) {
    bundle = value;
    settings.caBundleSource = "AWS_CA_BUNDLE";
  } else if (const std::string* value = lookup(merged, "ca_bundle"); value != nullptr) {
    bundle = *value;
    settings.caBundleSource = "ca_bundle of profile " + settings.profile;
  }
  if (!bundle.empty()) {
    bundle = expandHome(bundle);
    if (!isReadableFile(bundle)) {
      return ConfigProblem{"cannot read the CA bundle " + bundle + " (from " +
                               settings.caBundleSource + "): " + std::strerror(errno) +
                               "; give a readable PEM file",
                           usage};
    }
    settings.caBundle = bundle;
    return std::nullopt;
  }
  // The plug-in itself trusts the file cacert.pem of the current directory; without one, the
  // system's bundle takes its place.
  if (isReadableFile("cacert.pem")) {
    settings.caBundleSource = "cacert.pem in the current directory";
    return std::nullopt;
  }
  for (const char* candidate :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/cert.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}) {
    if (isReadableFile(candidate)) {
      settings.caBundle = candidate;
      settings.caBundleSource = "the system's CA bundle";
      return std::nullopt;
    }
  }
  return ConfigProblem{
      "no CA bundle to verify the service with: install the ca-certificates package, set "
      "AWS_CA_BUNDLE or pass --ca-bundle FILE"};
}

}  // namespace

bool isRegionName(const std::string& text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (const char c : text) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return true;
}

std::optional<ConfigProblem> resolveSettings(const ConfigRequest& request, Settings& settings) {
  const bool profileGiven = !request.profile.empty();
  const std::string profileVariable = environment("AWS_PROFILE");
  settings.profile =
      profileGiven ? request.profile : (profileVariable.empty() ? "default" : profileVariable);
  const bool profileNamed = profileGiven || !profileVariable.empty();

  std::string credentialsPath = environment("AWS_SHARED_CREDENTIALS_FILE");
  if (credentialsPath.empty()) credentialsPath = "~/.aws/credentials";
  std::string configPath = environment("AWS_CONFIG_FILE");
  if (configPath.empty()) configPath = "~/.aws/config";
  IniFile credentialsFile;
  IniFile configFile;
  if (auto problem = loadIni(expandHome(credentialsPath), credentialsFile)) return problem;
  if (auto problem = loadIni(expandHome(configPath), configFile)) return problem;

  std::map<std::string, std::set<std::string>> configCut;
  const std::map<std::string, Section> profiles = configProfiles(configFile, configCut);
  const Section* inCredentials = nullptr;
  if (auto found = credentialsFile.sections.find(settings.profile);
      found != credentialsFile.sections.end()) {
    inCredentials = &found->second;
  }
  const Section* inConfig = nullptr;
  if (auto found = profiles.find(settings.profile); found != profiles.end()) {
    inConfig = &found->second;
  }
  if (profileNamed && inCredentials == nullptr && inConfig == nullptr) {
    return ConfigProblem{"the profile " + settings.profile + " (from " +
                         (profileGiven ? "--profile" : "AWS_PROFILE") + ") is in neither " +
                         credentialsFile.path + " nor " + configFile.path +
                         "; create it with: aws configure --profile " + settings.profile};
  }
  // The profile's settings as one section: the credentials file wins over the config file.
  Section merged;
  if (inConfig != nullptr) merged = *inConfig;
  if (inCredentials != nullptr) {
    for (const auto& [key, value] : *inCredentials) merged[key] = value;
  }

  // Credentials. An explicit --profile sets the environment's keys aside.
  bool found = false;
  if (!profileGiven) {
    const std::string id = environment("AWS_ACCESS_KEY_ID");
    const std::string secret = environment("AWS_SECRET_ACCESS_KEY");
    if (id.empty() != secret.empty()) {
      return ConfigProblem{
          std::string(id.empty() ? "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"
                                 : "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not") +
          "; set both, or unset both to use a profile"};
    }
    if (!id.empty()) {
      if (!environment("AWS_SESSION_TOKEN").empty() || !environment("AWS_SECURITY_TOKEN").empty()) {
        return ConfigProblem{std::string("the environment (AWS_SESSION_TOKEN)") +
                             kSessionTokenRefusal +
                             ", or unset AWS_SESSION_TOKEN if the key is a long-term one."};
      }
      settings.accessKeyId = id;
      settings.secretAccessKey = secret;
      settings.credentialSource = "the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY)";
      found = true;
    }
  }
  if (!found) {
    if (auto problem =
            takeKeys(inCredentials, "profile " + settings.profile + " in " + credentialsFile.path,
                     credentialsFile.truncated, settings.profile, settings, found)) {
      return problem;
    }
  }
  if (!found) {
    if (auto problem = takeKeys(inConfig, "profile " + settings.profile + " in " + configFile.path,
                                configCut, settings.profile, settings, found)) {
      return problem;
    }
  }
  if (!found) {
    for (const char* key : {"role_arn", "credential_process", "sso_session", "sso_start_url",
                            "web_identity_token_file"}) {
      if (lookup(&merged, key) != nullptr) {
        return ConfigProblem{"profile " + settings.profile + " gets its credentials through " +
                             key +
                             ", which sns-sms cannot use: the plug-in signs with a long-term "
                             "access key. Put aws_access_key_id and aws_secret_access_key into "
                             "the profile, or set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"};
      }
    }
    std::string message = "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY";
    if (profileGiven) message = "no credentials in profile " + settings.profile;
    message += ", or put aws_access_key_id and aws_secret_access_key into profile " +
               settings.profile + " of " + credentialsFile.path + " (aws configure";
    if (settings.profile != "default") message += " --profile " + settings.profile;
    message += " writes them)";
    return ConfigProblem{message};
  }

  // Region.
  if (!request.region.empty()) {
    settings.region = request.region;
    settings.regionSource = "--region";
  } else if (std::string value = environment("AWS_REGION"); !value.empty()) {
    settings.region = value;
    settings.regionSource = "AWS_REGION";
  } else if (std::string fallback = environment("AWS_DEFAULT_REGION"); !fallback.empty()) {
    settings.region = fallback;
    settings.regionSource = "AWS_DEFAULT_REGION";
  } else if (const std::string* value = lookup(&merged, "region"); value != nullptr) {
    if (wasCut(configCut, settings.profile, "region") ||
        wasCut(credentialsFile.truncated, settings.profile, "region")) {
      return ConfigProblem{"the region line of profile " + settings.profile + " is too long"};
    }
    settings.region = *value;
    settings.regionSource = "profile " + settings.profile;
  } else {
    return ConfigProblem{
        "no region: pass --region REGION (for example eu-west-1), set "
        "AWS_REGION, or put region = REGION into profile " +
        settings.profile + " of " + configFile.path};
  }
  if (!isRegionName(settings.region)) {
    return ConfigProblem{"the region \"" + settings.region + "\" (from " + settings.regionSource +
                             ") is not a region name such as eu-west-1",
                         settings.regionSource == "--region"};
  }

  return resolveCaBundle(request, &merged, settings);
}

}  // namespace snssms::cli
