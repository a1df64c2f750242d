#!/usr/bin/env python3
"""Load on the TCP user connections: many clients logged on at once.

Starts the driver (first argument, or env DRIVER_BINARY) with a copy of the
small world in tests/mudlibs/users, connects N clients (default 1000,
--max-users raised to match), logs them all on, and reports:
  - commands per second while every client sends a burst of lines at once;
  - the round-trip latency of a trivial command (median and 99th
    percentile) while the other clients stay connected and idle;
  - the driver's CPU use while every client is connected and idle.

    python3 bench/tcp_users.py build/release/driver [--clients 1000]
"""

import argparse
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORLD = os.path.join(HERE, "..", "tests", "mudlibs", "users")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.setblocking(False)
        self.received = b""

    def send(self, data):
        self.sock.setblocking(True)
        self.sock.sendall(data)
        self.sock.setblocking(False)


def pump(clients, done, limit=120.0):
    """Reads from every client until done(client) holds for all of them."""
    selector = selectors.DefaultSelector()
    waiting = set()
    for c in clients:
        if not done(c):
            selector.register(c.sock, selectors.EVENT_READ, c)
            waiting.add(c)
    deadline = time.monotonic() + limit
    while waiting and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1.0):
            c = key.data
            try:
                chunk = c.sock.recv(1 << 16)
            except BlockingIOError:
                continue
            if not chunk:
                raise RuntimeError("a client was disconnected")
            c.received += chunk
            if done(c):
                selector.unregister(c.sock)
                waiting.discard(c)
    selector.close()
    if waiting:
        raise RuntimeError("%d clients still waiting after %.0f s" % (len(waiting), limit))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("driver", nargs="?", default=os.environ.get("DRIVER_BINARY"))
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--burst", type=int, default=20, help="lines each client sends at once")
    parser.add_argument("--pings", type=int, default=500, help="round trips measured for latency")
    parser.add_argument("--idle", type=float, default=10.0, help="seconds of idling measured")
    args = parser.parse_args()
    if not args.driver:
        parser.error("give the driver binary (or set DRIVER_BINARY)")

    work = tempfile.mkdtemp(prefix="tcp_users_bench.")
    mudlib = os.path.join(work, "mudlib")
    shutil.copytree(WORLD, mudlib)
    port = free_port()
    out = open(os.path.join(work, "driver.out"), "wb")
    driver = subprocess.Popen(
        [os.path.abspath(args.driver), "-m", mudlib, "--max-users", str(args.clients + 10), str(port)],
        cwd=work, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if driver.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the driver did not start; see " + out.name)
                time.sleep(0.1)

        # Log-on: the greeting, a name, a hidden password.
        started = time.monotonic()
        clients = [Client(port) for _ in range(args.clients)]
        pump(clients, lambda c: b"Name: " in c.received)
        for i, c in enumerate(clients):
            c.send(b"user%d\r\n" % i)
        pump(clients, lambda c: b"Password: " in c.received)
        for c in clients:
            c.send(b"pw\r\n")
        pump(clients, lambda c: b"characters.\r\n" in c.received)
        log_on = time.monotonic() - started
        for c in clients:
            c.received = b""

        # Throughput: every client sends a burst of lines at once.
        burst = b"".join(b"x%d\r\n" % i for i in range(args.burst))
        last = b"line=[x%d]\r\n" % (args.burst - 1)
        started = time.monotonic()
        for c in clients:
            c.send(burst)
        pump(clients, lambda c: last in c.received)
        elapsed = time.monotonic() - started
        commands = args.clients * args.burst
        for c in clients:
            c.received = b""

        # Latency: one client at a time, the others connected and idle.
        times = []
        probe = clients[0]
        for i in range(args.pings):
            answer = b"line=[p%d]\r\n" % i
            t0 = time.perf_counter()
            probe.send(b"p%d\r\n" % i)
            pump([probe], lambda c: answer in c.received)
            times.append(time.perf_counter() - t0)
            probe.received = b""
        times.sort()
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]

        # Idle: every client connected, nobody typing.
        before = cpu_seconds(driver.pid)
        time.sleep(args.idle)
        idle = (cpu_seconds(driver.pid) - before) / args.idle

        print("clients:            %d (log-on of all took %.2f s)" % (args.clients, log_on))
        print("commands/s:         %.0f (%d commands in %.2f s)" % (commands / elapsed, commands, elapsed))
        print("round trip median:  %.3f ms" % (statistics.median(times) * 1000))
        print("round trip p99:     %.3f ms" % (p99 * 1000))
        print("idle CPU:           %.2f%% of a core" % (idle * 100))
        for c in clients:
            c.sock.close()
    finally:
        driver.terminate()
        try:
            driver.wait(timeout=60)
        except subprocess.TimeoutExpired:
            driver.kill()
        out.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
