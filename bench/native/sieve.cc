// Sieve of Eratosthenes below a limit, run many times.
#include <cstdlib>
#include <vector>

#include "timing.h"

int main(int, char** argv) {
  int limit = std::atoi(argv[1]), reps = std::atoi(argv[2]);
  double start = cpu_ms();
  int count = 0, total = 0;
  for (int rep = 0; rep < reps; rep++) {
    std::vector<char> composite(limit, 0);
    // Starts over each time, while total keeps growing: limit 10 with 3 repetitions reports "4
    // 12".
    count = 0;
    for (int i = 2; i < limit; i++) {
      if (!composite[i]) {
        count++;
        // Smaller multiples already fell to smaller primes: for 5, 10 and 20 went with 2, 15 with
        // 3.
        for (int j = i * i; j < limit; j += i) composite[j] = 1;
      }
    }
    total += count;
  }
  double spent = cpu_ms() - start;
  report(std::to_string(count) + " " + std::to_string(total), spent);
}
