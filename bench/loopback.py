"""What the benchmark scripts share: a free loopback port and a timed GET."""
import http.client
import socket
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
