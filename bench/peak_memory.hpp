// The process's resident memory as Linux reports it, and a way to measure one operation's peak: give
// freed memory back, start the high-water mark again, run it, then read the mark.
#pragma once

#include <malloc.h>

#include <fstream>
#include <string>
#include <string_view>

namespace pellora::bench {

// Megabytes of a line of /proc/self/status ("VmHWM:", "VmRSS:").
inline double status_mb(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
    return 0;
}

// Gives freed memory back and starts the high-water mark again from the memory in use now, which it gives.
inline double reset_peak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_mb("VmRSS:");
}

}  // namespace pellora::bench
