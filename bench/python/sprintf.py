"""Formatting lines with %: numbers, padded strings and hexadecimal."""
import sys
import time

WORDS = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]


def run(n, reps):
    total = 0
    for _ in range(reps):
        for i in range(n):
            line = "%6d %-8s|%5x %s\n" % (i, WORDS[i % 8], i * 7, WORDS[(i * 3) % 8])
            total += len(line)
    return total


n, reps = int(sys.argv[1]), int(sys.argv[2])
start = time.process_time()
result = run(n, reps)
spent = time.process_time() - start
print("result %d" % result)
print("work_ms %.1f" % (spent * 1000))
