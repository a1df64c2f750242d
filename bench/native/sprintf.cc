// Formatting lines with snprintf: numbers, padded strings and hexadecimal.
#include <cstdlib>

#include "timing.h"

static const char* const words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};

int main(int, char** argv) {
  int n = std::atoi(argv[1]), reps = std::atoi(argv[2]);
  double start = cpu_ms();
  int total = 0;
  char line[200];
  // snprintf returns the length without the closing null. For i = 0 that is 6 + 1 + 8 + 1 + 5 + 1
  // + 5 + 1 = 28, the newline included.
  for (int rep = 0; rep < reps; rep++)
    for (int i = 0; i < n; i++)
      total += std::snprintf(line, sizeof line, "%6d %-8s|%5x %s\n", i, words[i % 8], i * 7, words[(i * 3) % 8]);
  report(std::to_string(total), cpu_ms() - start);
}
