"""Sieve of Eratosthenes below a limit, run many times: list indexing,
loops and comparisons."""
import sys
import time


def sieve(limit, reps):
    count = total = 0
    for _ in range(reps):
        composite = [False] * limit
        count = 0
        for i in range(2, limit):
            if not composite[i]:
                count += 1
                for j in range(i * i, limit, i):
                    composite[j] = True
        total += count
    return count, total


limit, reps = int(sys.argv[1]), int(sys.argv[2])
start = time.process_time()
count, total = sieve(limit, reps)
spent = time.process_time() - start
print("result %d %d" % (count, total))
print("work_ms %.1f" % (spent * 1000))
