// How many CPUs this process may run on.
#pragma once

namespace lm {

// The CPUs of the process's affinity mask (a cpuset, taskset or container
// limit), else the machine's; at least 1. Read once.
int UsableCPUs();

}  // namespace lm
