"""Compile speed: reading and compiling a generated file of functions (the
path is the first argument) is the measured work; calling each function
afterwards checks that it compiled right."""
import sys
import time

path = sys.argv[1]
start = time.process_time()
with open(path, "rb") as source:
    text = source.read()
code = compile(text, path, "exec")
spent = time.process_time() - start

names = {}
exec(code, names)
total = 0
i = 0
while "f%d" % i in names:
    total = (total + names["f%d" % i](i, 7)) % 1000003
    i += 1
print("result %d %d" % (i, total))
print("work_ms %.1f" % (spent * 1000))
