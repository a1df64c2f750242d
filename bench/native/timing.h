// Shared by the native reference programs: processor time in milliseconds
// and the two output lines every benchmark prints.
#pragma once
#include <cstdio>
#include <ctime>
#include <string>

inline double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

inline void report(const std::string& result, double spent_ms) {
  std::printf("result %s\nwork_ms %.1f\n", result.c_str(), spent_ms);
}
