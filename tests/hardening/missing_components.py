#!/usr/bin/env python3
"""Asks a server for COUNT launches of distinct missing components, pipelined on a few
keep-alive connections, and prints how many were answered and with which statuses.

  missing_components.py HOST PORT COUNT [CONNECTIONS]
"""
import socket
import sys
import threading
from collections import Counter

host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
connections = int(sys.argv[4]) if len(sys.argv) > 4 else 8
batch = 64
statuses = Counter()
lock = threading.Lock()


def target(n):
    return ("/ardenocgi/AGnGener.dll/Opcion1?F&C&/ardeno/bin/" + "q" * 240 +
            "%d.ocx&F&EMP=01" % n)


def client(first, last):
    got = Counter()
    s = socket.create_connection((host, port))
    pending = b""
    n = first
    while n < last:
        upto = min(last, n + batch)
        s.sendall(b"".join(
            ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target(i), host)).encode()
            for i in range(n, upto)))
        want = upto - n
        while want:
            head_end = pending.find(b"\r\n\r\n")
            if head_end < 0:
                more = s.recv(1 << 16)
                if not more:
                    raise SystemExit("connection closed early")
                pending += more
                continue
            head = pending[:head_end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.lower() == "content-length":
                    length = int(value)
            while len(pending) < head_end + 4 + length:
                pending += s.recv(1 << 16)
            got[head.split(" ")[1]] += 1
            pending = pending[head_end + 4 + length:]
            want -= 1
        n = upto
    s.close()
    with lock:
        statuses.update(got)


per = (count + connections - 1) // connections
threads = [threading.Thread(target=client, args=(i * per, min(count, (i + 1) * per)))
           for i in range(connections)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("answered=%d statuses=%s" % (sum(statuses.values()),
                                   ",".join("%s:%d" % kv for kv in sorted(statuses.items()))))
