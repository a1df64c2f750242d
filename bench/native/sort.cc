// Sorting integers with a comparison closure, many times (a stable merge
// sort, like the interpreter's).
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "timing.h"

int main(int, char** argv) {
  int length = std::atoi(argv[1]), reps = std::atoi(argv[2]);
  std::vector<int> numbers(length);
  int x = 1;
  for (int i = 0; i < length; i++) {
    // x stays below 134456, so the product plus 28411 is at most 1091937466 and fits a 32-bit int.
    // The first number is 36532.
    x = (x * 8121 + 28411) % 134456;
    numbers[i] = x;
  }
  double start = cpu_ms();
  auto order = [](int a, int b) { return a < b; };
  std::vector<int> sorted;
  for (int rep = 0; rep < reps; rep++) {
    // A fresh copy, or later repetitions would sort data already in order. The copying counts as
    // measured time.
    sorted = numbers;
    std::stable_sort(sorted.begin(), sorted.end(), order);
  }
  double spent = cpu_ms() - start;
  int sum = 0, ordered = 1;
  for (int i = 0; i < length; i++) {
    // The weight, 1 to 10 by position, makes the sum depend on the order too.
    sum = (sum + sorted[i] * (i % 10 + 1)) % 1000003;
    if (i && sorted[i - 1] > sorted[i]) ordered = 0;
  }
  report(std::to_string(sum) + " " + std::to_string(ordered), spent);
}
