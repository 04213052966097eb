// Runs one command and reports what it cost: wall time, CPU time (user + system) and peak
// resident memory of the command and the children it waited for.
//
//   snssms_measure --result FILE [--timeout SECONDS] -- COMMAND [ARGUMENT...]
//
// Writes "exit CODE WALL_NS CPU_NS MAXRSS_KB" to FILE; CODE is 128 + n when signal n ended the
// command. The command inherits standard input, output and error.
//
// The benchmark starts commands through this small process rather than straight from Python:
// Linux keeps the peak RSS a process reached before exec, and a child made by fork or vfork
// holds its parent's memory until then, so a command started by the harness would show at least
// the harness's own RSS. Started from here it shows at least this program's, about 1 MB.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bench_clock.h"

using snssms::bench::toNs;
using snssms::bench::wallNs;

namespace {

volatile sig_atomic_t childPid = 0;

// Ends the command when its time is up.
void onAlarm(int) {
  if (childPid > 0) kill(childPid, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  const char* resultPath = nullptr;
  unsigned timeout = 0;
  int first = 1;
  for (; first < argc; ++first) {
    if (std::strcmp(argv[first], "--") == 0) {
      ++first;
      break;
    }
    if (first + 1 >= argc) break;
    if (std::strcmp(argv[first], "--result") == 0) {
      resultPath = argv[++first];
    } else if (std::strcmp(argv[first], "--timeout") == 0) {
      timeout = static_cast<unsigned>(std::strtoul(argv[++first], nullptr, 10));
    } else {
      break;
    }
  }
  if (resultPath == nullptr || first >= argc) {
    std::fprintf(stderr, "usage: %s --result FILE [--timeout SECONDS] -- COMMAND [ARGUMENT...]\n",
                 argv[0]);
    return 2;
  }
  std::FILE* result = std::fopen(resultPath, "w");
  if (result == nullptr) {
    std::perror(resultPath);
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = onAlarm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);

  const std::int64_t start = wallNs();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::fclose(result);
    return 2;
  }
  if (pid == 0) {
    std::fclose(result);
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "cannot run %s: %s\n", argv[first], std::strerror(errno));
    _exit(127);
  }
  childPid = pid;
  if (timeout > 0) alarm(timeout);

  int status = 0;
  rusage usage{};
  pid_t waited = 0;
  do {
    waited = wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  const std::int64_t wall = wallNs() - start;
  alarm(0);
  if (waited < 0) {
    std::perror("wait4");
    std::fclose(result);
    return 2;
  }

  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(result, "exit %d %lld %lld %ld\n", code, static_cast<long long>(wall),
               static_cast<long long>(toNs(usage.ru_utime) + toNs(usage.ru_stime)),
               usage.ru_maxrss);
  std::fclose(result);
  return 0;
}
