// Sieve of Eratosthenes below a limit, run many times: array indexing,
// loops and comparisons.
setup(int *sizes) {}

// sizes: limit, repetitions. The result is the number of primes below the
// limit and the total counted over all repetitions.
run(int *sizes) {
  int limit, rep, count, total, i, j;
  int *composite;
  limit = sizes[0];
  for (rep = 0; rep < sizes[1]; rep++) {
    composite = allocate(limit);
    count = 0;
    for (i = 2; i < limit; i++) {
      if (!composite[i]) {
        count++;
        for (j = i * i; j < limit; j += i)
          composite[j] = 1;
      }
    }
    total += count;
  }
  return count + " " + total;
}
