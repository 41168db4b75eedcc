#!/usr/bin/env python3
"""The stop under load, as a client sees it.

    bench/stop_probe.py replies [--server PATH]
        20 kept-alive clients with 64 KiB receive buffers each send POST /api/texts with a
        1 MB text; SIGTERM follows 20 ms later; each client sends its next GET 0-50 ms after
        that and reads 0.2 s later. Prints how many 201 replies arrived whole and how many
        texts were stored.
    bench/stop_probe.py idle [--server PATH]
        20 kept-alive clients, each after one answered request, that then neither send, read
        nor close (as browsers keep their pooled connections); SIGTERM. Prints how long the
        server took to end.
    bench/stop_probe.py flood --slow-accept LIBRARY [--server PATH]
        every accept of the server slowed by 200 us (LIBRARY: the test library
        libtavrin_failing_threads.so, preloaded); 16 threads connect and reset in a tight
        loop; SIGTERM after 2,000 connections. Prints how long the server took to end.

Talks only to 127.0.0.1; every wait is bounded (the server is killed after 60 s).
"""
import argparse
import os
import random
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import tempfile
import threading
import time

from loopback import start_server

CLIENTS = 20
FLOOD_THREADS = 16


def whole_created_reply(client):
    """Reads one reply; whether it is a 201 with all of its announced body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = client.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lengths = [line.split(b":", 1)[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
    if not lengths:
        return False
    length = int(lengths[0])
    while len(body) < length:
        chunk = client.recv(65536)
        if not chunk:
            break
        body += chunk
    return head.split(b" ")[1] == b"201" and len(body) == length


def replies(server, port, root):
    text = b'{"title":"t","content":"' + b"x" * (1 << 20) + b'"}'
    request = b"POST /api/texts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(text) + text
    clients = []
    for _ in range(CLIENTS):
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        client.connect(("127.0.0.1", port))
        client.settimeout(20)
        clients.append(client)
    senders = [threading.Thread(target=client.sendall, args=(request,)) for client in clients]
    for sender in senders:
        sender.start()
    time.sleep(0.02)
    server.send_signal(signal.SIGTERM)

    def next_request(client):
        time.sleep(random.uniform(0, 0.05))
        try:
            client.sendall(b"GET /api/texts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        except OSError:
            pass
        time.sleep(0.2)

    followers = [threading.Thread(target=next_request, args=(client,)) for client in clients]
    for follower in followers:
        follower.start()
    for thread in followers + senders:
        thread.join()
    whole = 0
    for client in clients:
        try:
            whole += 1 if whole_created_reply(client) else 0
        except OSError:
            pass
        client.close()
    status = server.wait(timeout=60)
    with sqlite3.connect(os.path.join(root, "data", "tavrin.db")) as library:
        stored = library.execute("SELECT count(*) FROM texts").fetchone()[0]
    print(f"status {status}: whole 201 replies {whole}/{CLIENTS}, texts stored {stored}")


def stop_and_time(server, form):
    """SIGTERM, then the server's exit status and how long it took to end (in `form`), or
    "killed" when it was still running 60 s later."""
    signalled = time.monotonic()
    server.send_signal(signal.SIGTERM)
    try:
        status = server.wait(timeout=60)
        return status, form % (time.monotonic() - signalled)
    except subprocess.TimeoutExpired:
        server.kill()
        return "killed", "more than 60 s"


def idle(server, port):
    clients = []
    for _ in range(CLIENTS):
        client = socket.create_connection(("127.0.0.1", port), timeout=20)
        client.sendall(b"GET /api/texts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        reply = b""
        while not reply.endswith(b"[]\n"):
            chunk = client.recv(65536)
            if not chunk:
                break
            reply += chunk
        clients.append(client)
    status, took = stop_and_time(server, "%.3f s")
    for client in clients:
        client.close()
    print(f"status {status}: SIGTERM to exit {took} with {CLIENTS} idle kept-alive connections")


def flood(server, port):
    stop = threading.Event()
    connected = [0]
    reset = struct.pack("ii", 1, 0)  # SO_LINGER on, 0 s: no time-wait state left behind

    def connect_without_pause():
        while not stop.is_set():
            try:
                with socket.socket() as client:
                    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
                    client.settimeout(2)
                    client.connect(("127.0.0.1", port))
                    connected[0] += 1
            except OSError:
                pass

    threads = [threading.Thread(target=connect_without_pause) for _ in range(FLOOD_THREADS)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 30
    while connected[0] < 2000 and time.monotonic() < deadline:
        time.sleep(0.01)
    status, took = stop_and_time(server, "%.2f s")
    stop.set()
    for thread in threads:
        thread.join()
    print(f"status {status}: SIGTERM to exit {took} during the flood ({connected[0]} connections)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["replies", "idle", "flood"])
    parser.add_argument("--server", default=os.path.join(os.path.dirname(__file__), "..", "build", "tavrin"))
    parser.add_argument("--slow-accept", default="", help="the library that slows accepting, for flood")
    arguments = parser.parse_args()
    root = tempfile.mkdtemp(prefix="tavrin-bench-stop-")
    environment = {"ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0"}
    if arguments.mode == "flood":
        environment.update(LD_PRELOAD=arguments.slow_accept, TAVRIN_SLOW_ACCEPT_US="200")
    server, port = start_server(arguments.server, root, root, environment=environment)
    try:
        if arguments.mode == "replies":
            replies(server, port, root)
        elif arguments.mode == "idle":
            idle(server, port)
        else:
            flood(server, port)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
