#!/usr/bin/env python3
"""Times a fresh TLS connection from connect to the first byte of its first answer, with
Python's ssl module: the median and the largest of ROUNDS, in milliseconds.

  tls_first_answer.py PORT VERSION(1.2|1.3) ROUNDS [resume]

With resume, each connection after the first resumes the session of the one before.
"""
import socket
import ssl
import statistics
import sys
import time

port, version, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
resume = len(sys.argv) > 4 and sys.argv[4] == "resume"
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
chosen = ssl.TLSVersion.TLSv1_3 if version == "1.3" else ssl.TLSVersion.TLSv1_2
context.minimum_version = context.maximum_version = chosen
request = (b"GET /ardenocgi/AGnGener.dll/CerrarSesion HTTP/1.1\r\nHost: localhost\r\n"
           b"Connection: close\r\n\r\n")
times, resumed, session = [], 0, None
for _ in range(rounds):
    start = time.perf_counter()
    raw = socket.create_connection(("127.0.0.1", port))
    tls = context.wrap_socket(raw, session=session if resume else None)
    tls.sendall(request)
    first = tls.recv(1)
    times.append((time.perf_counter() - start) * 1000)
    if not first:
        raise SystemExit("no answer")
    while tls.recv(65536):
        pass
    resumed += tls.session_reused
    session = tls.session
    tls.close()
print("median_ms=%.2f max_ms=%.2f resumed=%d of %d" %
      (statistics.median(times), max(times), resumed, rounds))
