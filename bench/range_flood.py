#!/usr/bin/env python3
"""Clients that pipeline requests with thousands of byte ranges each: how long GET /display
takes meanwhile.

Starts the release server (build/tavrin, or --server) on a free loopback port with a fresh
data folder. N clients (30 by default, spread over a few processes) each keep a few
requests in flight on one connection, every one with a "Range: bytes=0-0,0-0,..." header of
--ranges ranges (16,000 by default) for the client's script (or --path), for --seconds.
Meanwhile one more client asks for GET /display, one request after another on a fresh
connection each. Prints the figures of GET /display, the flood's replies by status and the
server's CPU time.

    bench/range_flood.py                         30 clients, GET of the script, 10 s
    bench/range_flood.py --method HEAD --path /
    bench/range_flood.py --ranges 0              the same flood without a Range header
    bench/range_flood.py --clients 0             GET /display alone
    bench/range_flood.py --server /other/build/tavrin
"""
import argparse
import multiprocessing
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from loopback import free_port, get


def read_reply(reader, method):
    """One reply from the buffered socket: its status, or None when the connection ended."""
    line = reader.readline()
    if not line:
        return None
    status = int(line.split()[1])
    length = 0
    while True:
        header = reader.readline()
        if header in (b"\r\n", b""):
            break
        name, _, value = header.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if method != "HEAD" and length:
        remaining = length
        while remaining:
            chunk = reader.read(min(remaining, 1 << 20))
            if not chunk:
                return None
            remaining -= len(chunk)
    return status


def flood_connection(port, request, method, depth, stop, counts, lock):
    """One client: keeps `depth` requests in flight until `stop` is set."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    except OSError:
        return
    in_flight = threading.Semaphore(depth)
    done = threading.Event()

    def send():
        try:
            while not stop.is_set() and not done.is_set():
                if in_flight.acquire(timeout=0.5):
                    sock.sendall(request)
        except OSError:
            pass

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    reader = sock.makefile("rb", buffering=1 << 16)
    local = {}
    try:
        while not stop.is_set():
            status = read_reply(reader, method)
            if status is None:
                break
            local[status] = local.get(status, 0) + 1
            in_flight.release()
    except OSError:
        pass
    done.set()
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sender.join()
    sock.close()
    with lock:
        for status, count in local.items():
            counts[status] = counts.get(status, 0) + count


def flood_process(port, request, method, clients, depth, stop, results):
    counts, lock = {}, threading.Lock()
    threads = [threading.Thread(target=flood_connection, args=(port, request, method, depth, stop, counts, lock))
               for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results.put(counts)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=os.path.join(os.path.dirname(__file__), "..", "build", "tavrin"))
    parser.add_argument("--clients", type=int, default=30)
    parser.add_argument("--processes", type=int, default=3, help="processes the clients are spread over")
    parser.add_argument("--depth", type=int, default=4, help="requests in flight on each connection")
    parser.add_argument("--ranges", type=int, default=16000)
    parser.add_argument("--method", default="GET", choices=["GET", "HEAD"])
    parser.add_argument("--path", help="the flooded path; the client's script by default")
    parser.add_argument("--seconds", type=float, default=10)
    arguments = parser.parse_args()

    root = tempfile.mkdtemp(prefix="tavrin-bench-ranges-")
    port = free_port()
    server = subprocess.Popen(
        [arguments.server, "--port", str(port), "--data", os.path.join(root, "data")],
        env={"PATH": "/usr/bin:/bin", "HOME": root, "XDG_RUNTIME_DIR": os.path.join(root, "run")},
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while True:
            status, _, page = get(port, "/", timeout=1)
            if status == 200:
                break
            if time.monotonic() > deadline or server.poll() is not None:
                sys.exit("the server did not start")
            time.sleep(0.05)
        path = arguments.path
        if path is None:
            script = re.search(rb'src="(/assets/[^"]+\.js)"', page)
            if script is None:
                sys.exit("the start page names no script")
            path = script.group(1).decode()
        size = len(get(port, path)[2])
        # --ranges 0: the same flood without a Range header, for comparison.
        range_line = f"Range: bytes={','.join(['0-0'] * arguments.ranges)}\r\n" if arguments.ranges else ""
        request = f"{arguments.method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{range_line}\r\n".encode()

        stop = multiprocessing.Event()
        results = multiprocessing.Queue()
        shares = [arguments.clients // arguments.processes + (1 if i < arguments.clients % arguments.processes else 0)
                  for i in range(arguments.processes)]
        floods = [multiprocessing.Process(target=flood_process,
                                          args=(port, request, arguments.method, share, arguments.depth, stop, results))
                  for share in shares if share > 0]
        cpu_before = cpu_seconds(server.pid)
        for flood in floods:
            flood.start()
        time.sleep(1)  # every client connected and in flight
        pages = []
        until = time.monotonic() + arguments.seconds
        while time.monotonic() < until:
            status, elapsed, _ = get(port, "/display")
            pages.append((status, elapsed))
            time.sleep(0.01)
        stop.set()
        counts = {}
        for _ in floods:
            for status, count in results.get(timeout=60).items():
                counts[status] = counts.get(status, 0) + count
        for flood in floods:
            flood.join()
        cpu = cpu_seconds(server.pid) - cpu_before

        times = sorted(t for _, t in pages)
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
        print(f"server {arguments.server}; {arguments.clients} clients, {arguments.depth} in flight each, "
              f"{arguments.method} {path} ({size} bytes) with {arguments.ranges} ranges "
              f"({len(request)} bytes a request), {arguments.seconds:.0f} s")
        print(f"GET /display: {len(times)} requests, p50 {statistics.median(times) * 1000:.1f} ms, "
              f"p99 {p99 * 1000:.1f} ms, max {times[-1] * 1000:.1f} ms, statuses {sorted({s for s, _ in pages})}")
        flooded = sum(counts.values())
        print(f"flood: {flooded} replies (about {flooded / (arguments.seconds + 1):.0f}/s), by status {dict(sorted(counts.items()))}; "
              f"server CPU {cpu:.1f} s")
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    main()
