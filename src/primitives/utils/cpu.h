// The number of logical processors this process may run on (its CPU
// affinity set; at least 1). Safe from any thread.
#pragma once

namespace corvane::utils {

int NumCPU();

}  // namespace corvane::utils
