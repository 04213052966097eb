// Clocks of the benchmark programs: monotonic wall time and the process's CPU time, in ns.
#ifndef SNSSMS_BENCH_BENCH_CLOCK_H
#define SNSSMS_BENCH_BENCH_CLOCK_H

#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>

namespace snssms::bench {

inline std::int64_t wallNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline std::int64_t toNs(const timeval& value) {
  return static_cast<std::int64_t>(value.tv_sec) * 1000000000 +
         static_cast<std::int64_t>(value.tv_usec) * 1000;
}

// Returns the user + system CPU time the process has used so far.
inline std::int64_t cpuNs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return toNs(usage.ru_utime) + toNs(usage.ru_stime);
}

}  // namespace snssms::bench

#endif  // SNSSMS_BENCH_BENCH_CLOCK_H
