"""String building with += of short strings, then split and join of the
sentence, repeated."""
import sys
import time

WORDS = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]


def build(count, reps):
    total = 0
    for rep in range(reps):
        sentence = ""
        for i in range(count):
            if i:
                sentence += " "
            sentence += WORDS[(i + rep) % 8]
        parts = sentence.split(" ")
        joined = "-".join(parts)
        total += len(joined) + len(parts)
    return total


count, reps = int(sys.argv[1]), int(sys.argv[2])
start = time.process_time()
result = build(count, reps)
spent = time.process_time() - start
print("result %d" % result)
print("work_ms %.1f" % (spent * 1000))
