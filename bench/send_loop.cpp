// A host application for the end-to-end benchmark: loads the plug-in with dlopen, configures it
// from the environment and sends the same SMS a number of times, recording the CPU time
// (user + system) and the wall time of every send.
//
//   snssms_send_loop --lib PATH --out FILE [--count N] [--warmup N] [--to NUMBER]
//                    [--message TEXT] [--role ARN]
//
// Credentials come from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, the region from AWS_REGION.
// The plug-in prints every answer on standard output and libcurl's trace on standard error, so
// the results go to FILE: one line "warmup|send CPU_NS WALL_NS RESULT" per send, then
// "load WALL_NS", "maxrss_kb KB" and "failures N". Exits with 0 when every send returned 0.
#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bench_clock.h"
#include "snssms/IAWSsns.h"

using snssms::bench::cpuNs;
using snssms::bench::toNs;
using snssms::bench::wallNs;

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

struct Options {
  std::string lib;
  std::string out;
  long count = 300;
  long warmup = 5;
  std::string to = "+15551234567";
  std::string message = "hi";
  std::string role = "arn:aws:iam::123456789012:role/SNSSuccessFeedback";
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--lib") {
      options.lib = value;
    } else if (name == "--out") {
      options.out = value;
    } else if (name == "--count") {
      options.count = std::strtol(value, nullptr, 10);
    } else if (name == "--warmup") {
      options.warmup = std::strtol(value, nullptr, 10);
    } else if (name == "--to") {
      options.to = value;
    } else if (name == "--message") {
      options.message = value;
    } else if (name == "--role") {
      options.role = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !options.lib.empty() && !options.out.empty() && options.count >= 0 &&
         options.warmup >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s --lib PATH --out FILE [--count N] [--warmup N] [--to NUMBER] "
                 "[--message TEXT] [--role ARN]\n",
                 argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(options.out.c_str(), "w");
  if (out == nullptr) {
    std::perror(options.out.c_str());
    return 2;
  }

  const std::int64_t loadStart = wallNs();
  void* library = dlopen(options.lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(out, "error dlopen %s\n", dlerror());
    std::fclose(out);
    return 2;
  }
  using GetInter = IAWSsns* (*)();
  auto getInterFn = reinterpret_cast<GetInter>(dlsym(library, "getInter"));
  if (getInterFn == nullptr) {
    std::fprintf(out, "error dlsym getInter\n");
    std::fclose(out);
    dlclose(library);
    return 2;
  }
  IAWSsns* client = getInterFn();
  std::fprintf(out, "load %lld\n", static_cast<long long>(wallNs() - loadStart));

  SnsConfig config;
  config.accessKeyId = envOr("AWS_ACCESS_KEY_ID", "");
  config.secretAccessKey = envOr("AWS_SECRET_ACCESS_KEY", "");
  config.deliveryRoleArn = options.role;
  config.region = envOr("AWS_REGION", "us-west-2");
  static_cast<void>(client->setConfig(config));

  long failures = 0;
  for (long i = 0; i < options.warmup + options.count; ++i) {
    const std::int64_t cpuStart = cpuNs();
    const std::int64_t wallStart = wallNs();
    const int result = client->sendSms(options.to, options.message, "");
    const std::int64_t wall = wallNs() - wallStart;
    const std::int64_t cpu = cpuNs() - cpuStart;
    if (result != 0) ++failures;
    std::fprintf(out, "%s %lld %lld %d\n", i < options.warmup ? "warmup" : "send",
                 static_cast<long long>(cpu), static_cast<long long>(wall), result);
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(out, "maxrss_kb %ld\nfailures %ld\n", usage.ru_maxrss, failures);
  std::fclose(out);
  dlclose(library);
  return failures == 0 ? 0 : 1;
}
