// Calls between two objects through a function pointer table, so the
// compiler cannot fold the loop away.
#include <cstdlib>

#include "timing.h"

struct peer {
  int (*add)(int, int);
};

__attribute__((noinline)) static int add(int a, int b) { return (a + b) % 1000003; }

int main(int, char** argv) {
  int n = std::atoi(argv[1]), reps = std::atoi(argv[2]);
  volatile peer callee{add};
  double start = cpu_ms();
  int acc = 0;
  for (int rep = 0; rep < reps; rep++)
    for (int i = 0; i < n; i++) acc = callee.add(acc, i);
  report(std::to_string(acc), cpu_ms() - start);
}
