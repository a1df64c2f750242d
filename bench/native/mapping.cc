// A hash table with integer and string keys: insert, look up, delete.
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "timing.h"

int main(int, char** argv) {
  int n = std::atoi(argv[1]), reps = std::atoi(argv[2]);
  double start = cpu_ms();
  std::unordered_map<int, int> by_number;
  std::unordered_map<std::string, int> by_name;
  int sum = 0;
  for (int rep = 0; rep < reps; rep++) {
    // Emptied as a repetition starts, not as it ends, so that the last one's leftovers are still
    // there to count: n = 5 leaves 1 and 3 in each map, size 4.
    by_number = {};
    by_name = {};
    for (int i = 0; i < n; i++) {
      by_number[i] = i;
      by_name["k" + std::to_string(i)] = i * 2;
    }
    // Each i adds i + 2i, so n = 5 adds 30 per repetition.
    for (int i = 0; i < n; i++) sum = (sum + by_number[i] + by_name["k" + std::to_string(i)]) % 1000003;
    for (int i = 0; i < n; i += 2) {
      by_number.erase(i);
      by_name.erase("k" + std::to_string(i));
    }
  }
  double spent = cpu_ms() - start;
  report(std::to_string(by_number.size() + by_name.size()) + " " + std::to_string(sum), spent);
}
