"""Method calls between two objects."""
import sys
import time


class Peer:
    def add(self, a, b):
        return (a + b) % 1000003


class Caller:
    def __init__(self, peer):
        self.peer = peer

    def run(self, n, reps):
        acc = 0
        for _ in range(reps):
            for i in range(n):
                acc = self.peer.add(acc, i)
        return acc


n, reps = int(sys.argv[1]), int(sys.argv[2])
caller = Caller(Peer())
start = time.process_time()
result = caller.run(n, reps)
spent = time.process_time() - start
print("result %d" % result)
print("work_ms %.1f" % (spent * 1000))
