// CPU lists in taskset's form ("7", "6,7", "4-7,9") for the benchmarks that pin a server, its
// load and its clients to CPUs of their own. Plain functions, no state.
#ifndef TAVKSCANNERERROR_BENCH_CPU_LIST_H_
#define TAVKSCANNERERROR_BENCH_CPU_LIST_H_

#include <sched.h>

#include <cstdlib>
#include <string>

namespace tavk_bench {

// Parses "7", "6,7" or "4-7,9" into `set`; false when the list is malformed or names a CPU
// beyond what cpu_set_t holds.
inline bool ParseCpuList(const std::string& list, cpu_set_t* set) {
  CPU_ZERO(set);
  if (list.empty() || list.back() == ',') return false;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    const size_t dash = item.find('-');
    unsigned long first = 0, last = 0;
    char* rest = nullptr;
    if (item.empty() || item[0] < '0' || item[0] > '9') return false;
    first = std::strtoul(item.c_str(), &rest, 10);
    last = first;
    if (dash != std::string::npos) {
      if (rest != item.c_str() + dash || dash + 1 >= item.size() || item[dash + 1] < '0' ||
          item[dash + 1] > '9')
        return false;
      last = std::strtoul(item.c_str() + dash + 1, &rest, 10);
    }
    if (*rest != '\0' || last < first || last >= CPU_SETSIZE) return false;
    for (unsigned long cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, set);
    at = end + 1;
  }
  return CPU_COUNT(set) > 0;
}

// The CPUs of `set` as a list, for the report.
inline std::string CpuListOf(const cpu_set_t& set) {
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(cpu);
  }
  return list;
}

}  // namespace tavk_bench

#endif  // TAVKSCANNERERROR_BENCH_CPU_LIST_H_
