#!/usr/bin/env python3
"""The stop under load, as a client sees it.

    bench/stop_probe.py replies [--server PATH]
        20 kept-alive clients with 64 KiB receive buffers each send POST /api/texts with a
        1 MB text; SIGTERM follows 20 ms later; each client sends its next GET 0-50 ms after
        that and reads 0.2 s later. Prints how many 201 replies arrived whole and how many
        texts were stored.
    bench/stop_probe.py flood --slow-accept LIBRARY [--server PATH]
        every accept of the server slowed by 200 us (LIBRARY: the test library
        libtavrin_failing_threads.so, preloaded); 16 threads connect and reset in a tight
        loop; SIGTERM after 2,000 connections. Prints how long the server took to end.

Talks only to 127.0.0.1; every wait is bounded (the server is killed after 60 s).
"""
import argparse
import os
import random
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
parser = argparse.ArgumentParser()
parser.add_argument("mode", choices=["replies", "flood"])
parser.add_argument("--server", default=os.path.join(os.path.dirname(__file__), "..", "build", "tavrin"))
parser.add_argument("--slow-accept", default="")
arguments = parser.parse_args()
mode, binary, shim = arguments.mode, arguments.server, arguments.slow_accept
root = tempfile.mkdtemp(prefix="tavrin-probe-")
with socket.socket() as s:
    s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]
env = {"PATH": root, "HOME": root, "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0"}
if mode == "flood":
    env.update(LD_PRELOAD=shim, TAVRIN_SLOW_ACCEPT_US="200")
p = subprocess.Popen([binary, "-p", str(port), "-d", root + "/data"], env=env, stderr=subprocess.DEVNULL)
for _ in range(400):
    try: socket.create_connection(("127.0.0.1", port)).close(); break
    except OSError: time.sleep(0.05)
def read_reply(c):
    data = b""
    while b"\r\n\r\n" not in data:
        d = c.recv(65536)
        if not d: return None
        data += d
    head, body = data.split(b"\r\n\r\n", 1)
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(body) < length:
        d = c.recv(65536)
        if not d: break
        body += d
    return head.split(b" ")[1] == b"201" and len(body) == length
if mode == "replies":
    text = b'{"title":"t","content":"' + b"x" * (1 << 20) + b'"}'
    req = b"POST /api/texts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(text) + text
    conns = []
    for _ in range(20):
        c = socket.socket(); c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        c.connect(("127.0.0.1", port)); c.settimeout(20); conns.append(c)
    senders = [threading.Thread(target=c.sendall, args=(req,)) for c in conns]
    for t in senders: t.start()
    time.sleep(0.02)
    p.send_signal(signal.SIGTERM)
    def follow(c):
        time.sleep(random.uniform(0, 0.05))
        try: c.sendall(b"GET /api/texts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        except OSError: pass
        time.sleep(0.2)
    fs = [threading.Thread(target=follow, args=(c,)) for c in conns]
    for t in fs: t.start()
    for t in fs + senders: t.join()
    whole = 0
    for c in conns:
        try: whole += 1 if read_reply(c) else 0
        except OSError: pass
    status = p.wait(30)
    stored = sqlite3.connect(root + "/data/tavrin.db").execute("select count(*) from texts").fetchone()[0]
    print(f"status {status}: whole 201 replies {whole}/20, texts stored {stored}")
else:
    stop = threading.Event(); count = [0]
    def flood():
        while not stop.is_set():
            try:
                c = socket.socket(); c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                c.settimeout(2); c.connect(("127.0.0.1", port)); count[0] += 1; c.close()
            except OSError: pass
    ts = [threading.Thread(target=flood) for _ in range(16)]
    for t in ts: t.start()
    while count[0] < 2000: time.sleep(0.01)
    t0 = time.monotonic(); p.send_signal(signal.SIGTERM)
    try: status = p.wait(60); took = time.monotonic() - t0
    except subprocess.TimeoutExpired: p.kill(); status = "killed"; took = 60
    stop.set()
    for t in ts: t.join()
    print(f"status {status}: SIGTERM to exit {took:.2f} s during the flood ({count[0]} connections)")
subprocess.run(["rm", "-rf", root])
