// Recursive Fibonacci: function calls and integer arithmetic.
setup(int *sizes) {}

int fib(int n) {
  if (n < 2) return n;
  return fib(n - 1) + fib(n - 2);
}

// sizes: n, repetitions. The result is fib(n) summed over the repetitions.
run(int *sizes) {
  int rep, sum;
  for (rep = 0; rep < sizes[1]; rep++)
    sum += fib(sizes[0]);
  return "" + sum;
}
