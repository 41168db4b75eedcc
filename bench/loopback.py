"""What the benchmark scripts share: a free loopback port, a timed GET, starting the
server and its resident memory."""
import http.client
import os
import socket
import subprocess
import sys
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def get(port, path, timeout=60):
    """GET on a connection of its own: (status, seconds, body); status 0 when it failed."""
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path)
        reply = connection.getresponse()
        body = reply.read()
        status = reply.status
    except OSError:
        status, body = 0, b""
    finally:
        connection.close()
    return status, time.monotonic() - started, body


def start_server(server, root, path, stderr=subprocess.DEVNULL, environment=None):
    """Starts the server on a free port over the data folder <root>/data, with only `path` on
    its PATH (and `environment` besides); returns the process and its port once it answers
    (exits when it does not)."""
    port = free_port()
    process = subprocess.Popen(
        [server, "-p", str(port), "-d", os.path.join(root, "data")],
        env={"PATH": path, "HOME": root, "XDG_RUNTIME_DIR": os.path.join(root, "run"), **(environment or {})},
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr, text=True)
    deadline = time.monotonic() + 20
    while get(port, "/", timeout=1)[0] != 200:
        if time.monotonic() > deadline or process.poll() is not None:
            sys.exit("the server did not start")
        time.sleep(0.05)
    return process, port


def resident_kib(pid):
    """The process's resident memory (VmRSS) in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
