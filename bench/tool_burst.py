#!/usr/bin/env python3
"""Requests that start tools, all at once: how long the pages and a plain REST request take
meanwhile, and how long a stop signal then takes.

Starts the release server (build/tavrin, or --server) on a free loopback port with a fresh
data folder and a PATH that holds only a fake `sudo` of ours, which sleeps (the screen and
Wi-Fi tools, hung). Then N clients send GET /api/wifi/status at once while one client asks
for GET /display and GET /api/texts in turn, one after another, until every tool has
started; the sleeping tools are then ended and SIGTERM is sent.

    bench/tool_burst.py                 200 requests
    bench/tool_burst.py --requests 500  more
    bench/tool_burst.py --server build-other/tavrin
    bench/tool_burst.py --fast          the requests sent from one thread, within some 20 ms
    bench/tool_burst.py --bursts 5      five runs, each against a fresh server

With --fast the N requests go out from this one thread, each on its own connection right
after it is made, as fast as the loopback takes them; the first GET /display starts 0.1 s
after the first request. The server's resident memory before the burst (idle) is printed too.
"""
import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from loopback import get, resident_kib, start_server


def fast_burst(port, requests):
    """Sends the requests from this thread, each on a new connection; returns the sockets
    (kept open until the end) and how long sending took."""
    started = time.monotonic()
    sockets = []
    request = b"GET /api/wifi/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for _ in range(requests):
        client = socket.create_connection(("127.0.0.1", port))
        client.sendall(request)
        sockets.append(client)
    return sockets, time.monotonic() - started


def figures(name, samples):
    times = sorted(t for _, t in samples)
    if not times:
        return f"{name}: none"
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    statuses = sorted({s for s, _ in samples})
    return (f"{name}: {len(times)} requests, p50 {statistics.median(times) * 1000:.1f} ms, "
            f"p99 {p99 * 1000:.1f} ms, max {times[-1] * 1000:.1f} ms, statuses {statuses}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=os.path.join(os.path.dirname(__file__), "..", "build", "tavrin"))
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--fast", action="store_true")
    parser.add_argument("--bursts", type=int, default=1)
    arguments = parser.parse_args()
    worst = []
    for _ in range(arguments.bursts):
        worst.append(run(arguments))
    if arguments.bursts > 1:
        print("worst GET /display of each burst: " + ", ".join(f"{t * 1000:.1f} ms" for t in worst))


def run(arguments):
    root = tempfile.mkdtemp(prefix="tavrin-bench-burst-")
    os.makedirs(os.path.join(root, "bin"))
    sudo = os.path.join(root, "bin", "sudo")
    with open(sudo, "w") as script:
        script.write(f"#!/bin/sh\n: > '{root}/started-'$$\nexec /bin/sleep 120\n")
    os.chmod(sudo, 0o755)
    server, port = start_server(arguments.server, root, os.path.join(root, "bin"))

    def started():
        return sum(1 for name in os.listdir(root) if name.startswith("started-"))

    time.sleep(0.5)
    print(f"idle resident memory: {resident_kib(server.pid)} KiB")

    burst, sockets = [], []
    if arguments.fast:
        began = time.monotonic()
        sockets, sending = fast_burst(port, arguments.requests)
        print(f"{arguments.requests} requests sent from one thread in {sending * 1000:.1f} ms")
        time.sleep(max(0.0, began + 0.1 - time.monotonic()))
    else:
        burst = [threading.Thread(target=get, args=(port, "/api/wifi/status", 120)) for _ in range(arguments.requests)]
        for client in burst:
            client.start()
    pages, texts = [], []
    until = time.monotonic() + 60
    while started() < arguments.requests and time.monotonic() < until:
        pages.append(get(port, "/display")[:2])
        texts.append(get(port, "/api/texts")[:2])
    # A few more while every tool hangs.
    for _ in range(20):
        pages.append(get(port, "/display")[:2])
        texts.append(get(port, "/api/texts")[:2])
    print(f"{arguments.requests} requests that start a tool; tools started: {started()}")
    print(figures("GET /display", pages))
    print(figures("GET /api/texts", texts))

    signalled = time.monotonic()
    server.send_signal(signal.SIGTERM)
    try:
        status = server.wait(timeout=60)
    except subprocess.TimeoutExpired:
        server.kill()
        status = "killed after 60 s"
    print(f"SIGTERM with every tool still hung: status {status} after {(time.monotonic() - signalled) * 1000:.0f} ms")
    for name in os.listdir(root):
        if name.startswith("started-"):
            try:
                os.kill(int(name[len("started-"):]), signal.SIGTERM)
            except (ProcessLookupError, ValueError):
                pass
    for client in burst:
        client.join()
    for client in sockets:
        client.close()
    subprocess.run(["rm", "-rf", root])
    return max((t for _, t in pages), default=0.0)


if __name__ == "__main__":
    main()
