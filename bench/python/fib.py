"""Recursive Fibonacci: function calls and integer arithmetic."""
import sys
import time


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


n, reps = int(sys.argv[1]), int(sys.argv[2])
start = time.process_time()
result = 0
for _ in range(reps):
    result += fib(n)
spent = time.process_time() - start
print("result %d" % result)
print("work_ms %.1f" % (spent * 1000))
