"""A dict with integer and string keys: insert, look up, delete."""
import sys
import time


def run(n, reps):
    total = 0
    for _ in range(reps):
        m = {}
        for i in range(n):
            m[i] = i
            m["k" + str(i)] = i * 2
        for i in range(n):
            total = (total + m[i] + m["k" + str(i)]) % 1000003
        for i in range(0, n, 2):
            del m[i]
            del m["k" + str(i)]
    return len(m), total


n, reps = int(sys.argv[1]), int(sys.argv[2])
start = time.process_time()
size, total = run(n, reps)
spent = time.process_time() - start
print("result %d %d" % (size, total))
print("work_ms %.1f" % (spent * 1000))
