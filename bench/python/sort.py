"""Sorting a list of integers with a comparison closure, many times."""
import functools
import sys
import time

length, reps = int(sys.argv[1]), int(sys.argv[2])
numbers = []
x = 1
for _ in range(length):
    x = (x * 8121 + 28411) % 134456
    numbers.append(x)


def run():
    order = functools.cmp_to_key(lambda a, b: a - b)
    result = None
    for _ in range(reps):
        result = sorted(numbers, key=order)
    return result


start = time.process_time()
ordered_list = run()
spent = time.process_time() - start
checksum = 0
ordered = 1
for i, value in enumerate(ordered_list):
    checksum = (checksum + value * (i % 10 + 1)) % 1000003
    if i and ordered_list[i - 1] > value:
        ordered = 0
print("result %d %d" % (checksum, ordered))
print("work_ms %.1f" % (spent * 1000))
