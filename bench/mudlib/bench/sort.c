// Sorting an array of integers with a comparison closure, many times.
int *numbers;

// A linear congruential sequence whose products stay inside 32 bits.
setup(int *sizes) {
  int i, x;
  numbers = allocate(sizes[0]);
  x = 1;
  for (i = 0; i < sizes[0]; i++) {
    x = (x * 8121 + 28411) % 134456;
    numbers[i] = x;
  }
}

static int greater(int a, int b) { return a > b; }

// sizes: length, repetitions. The result is a checksum of the last sorted
// array and whether it is in order.
run(int *sizes) {
  int rep, i, sum, ordered;
  int *sorted;
  closure order;
  order = #'greater;
  for (rep = 0; rep < sizes[1]; rep++)
    sorted = sort_array(numbers, order);
  ordered = 1;
  for (i = 0; i < sizeof(sorted); i++) {
    sum = (sum + sorted[i] * (i % 10 + 1)) % 1000003;
    if (i && sorted[i - 1] > sorted[i]) ordered = 0;
  }
  return sum + " " + ordered;
}
