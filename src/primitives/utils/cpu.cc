/*
 * Counts the processors in the calling thread's affinity mask, falling back to the hardware count
 * and finally to 1.
 */
#include "primitives/utils/cpu.h"

#include <sched.h>

#include <thread>

namespace corvane::utils {

int NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace corvane::utils
