// Recursive Fibonacci: function calls and integer arithmetic.
#include <cstdlib>

#include "timing.h"

// Not inlined away: the recursion is the work being measured.
__attribute__((noinline)) static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

int main(int, char** argv) {
  int n = std::atoi(argv[1]), reps = std::atoi(argv[2]);
  double start = cpu_ms();
  int result = 0;
  for (int rep = 0; rep < reps; rep++) result += fib(n);
  report(std::to_string(result), cpu_ms() - start);
}
