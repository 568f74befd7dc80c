#!/usr/bin/env python3
"""Holds many idle keep-alive connections open against a server and times normal
requests beside them.

  bench/idle_clients.py PORT PID [idle-connections] [requests] [path]

Prints the latency of the requests (p50, p99, max) and the server's RSS
(VmRSS of PID) before and while the idle connections are held.
"""
import resource
import socket
import sys
import time

port, pid = int(sys.argv[1]), int(sys.argv[2])
idle_n = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
requests = int(sys.argv[4]) if len(sys.argv) > 4 else 500
path = sys.argv[5] if len(sys.argv) > 5 else "/static/css/bench.css"

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def rss_kib():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def one_request():
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(("GET %s HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n" % path).encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    ok = data.startswith(b"HTTP/1.1 200")
    return time.perf_counter() - t0, ok


def timings(n):
    lat, bad = [], 0
    for _ in range(n):
        t, ok = one_request()
        lat.append(t)
        bad += 0 if ok else 1
    lat.sort()
    pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000
    return pick(0.5), pick(0.99), lat[-1] * 1000, bad


rss0 = rss_kib()
p50, p99, mx, bad = timings(requests)
print("alone:            p50 %.2f ms  p99 %.2f ms  max %.2f ms  failed %d  RSS %d MiB" % (p50, p99, mx, bad, rss0 // 1024))

held = []
t0 = time.time()
for i in range(idle_n):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    held.append(s)
# Each asks once and then stays open idle, as a browser's keep-alive
# connection does.
head = ("HEAD %s HTTP/1.1\r\nHost: bench\r\n\r\n" % path).encode()
for s in held:
    s.sendall(head)
for s in held:
    s.settimeout(30)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
time.sleep(1)
rss1 = rss_kib()
p50, p99, mx, bad = timings(requests)
alive = 0
for s in held:
    s.setblocking(False)
    try:
        alive += 1 if s.recv(1) != b"" else 0
    except BlockingIOError:
        alive += 1
    except OSError:
        pass
print("%5d idle held:  p50 %.2f ms  p99 %.2f ms  max %.2f ms  failed %d  RSS %d MiB  (%d still open, opened in %.1fs)"
      % (idle_n, p50, p99, mx, bad, rss1 // 1024, alive, time.time() - t0))
for s in held:
    s.close()
