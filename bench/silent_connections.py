#!/usr/bin/env python3
"""Connections that send nothing: what they add to the server's resident memory, and what
is left of it once they have closed.

Starts the release server (build/tavrin, or --server) on a free loopback port with a fresh
data folder, answers a few requests so that its threads exist, then opens N connections to
it that send nothing, waits until the server holds them all (its open descriptors), and
reads its resident memory (VmRSS); then closes them, waits until the server has let go of
them, and reads it again. A connection that sends nothing is closed by the server 15 s
after it came (the read time-out), well after the figures are taken.

    bench/silent_connections.py                    5,000 connections, 3 runs
    bench/silent_connections.py --connections 17000 --runs 1
    bench/silent_connections.py --server build-other/tavrin
"""
import argparse
import os
import resource
import shutil
import signal
import socket
import tempfile
import time

from loopback import get, resident_kib, start_server


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def run(arguments):
    root = tempfile.mkdtemp(prefix="tavrin-bench-silent-")
    server, port = start_server(arguments.server, root, root)
    try:
        for _ in range(20):
            get(port, "/api/texts")
        time.sleep(0.3)
        idle_fds, idle = descriptors(server.pid), resident_kib(server.pid)
        began = time.monotonic()
        clients = [socket.create_connection(("127.0.0.1", port)) for _ in range(arguments.connections)]
        held = wait_until(lambda: descriptors(server.pid) >= idle_fds + arguments.connections, 10)
        opened = time.monotonic() - began
        time.sleep(0.3)
        silent = resident_kib(server.pid)
        for client in clients:
            client.close()
        let_go = wait_until(lambda: descriptors(server.pid) <= idle_fds, 10)
        time.sleep(0.3)
        after = resident_kib(server.pid)
        note = "" if held and let_go else " (the server did not take or let go of them all)"
        print(f"{arguments.connections} silent connections (opened in {opened:.2f} s): resident memory "
              f"idle {idle} KiB, with them {silent} KiB (+{(silent - idle) / 1024:.1f} MiB, "
              f"{(silent - idle) / arguments.connections:.2f} KiB each), after they closed {after} KiB{note}")
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=30)
        except Exception:
            server.kill()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=os.path.join(os.path.dirname(__file__), "..", "build", "tavrin"))
    parser.add_argument("--connections", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=3)
    arguments = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = arguments.connections + 256
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(wanted, soft)), hard))
    for _ in range(arguments.runs):
        run(arguments)


if __name__ == "__main__":
    main()
