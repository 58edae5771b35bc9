"""What the loopback doubles share: the base of their request handlers
(HTTP/1.1, no log lines, dropped and stalled connections), the writing of
their state files and, for their self-tests, a double started as a child
process with its control route."""

import http.client
import json
import os
import select
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler

# A stall that waits for the client to go away gives up after this long, so
# that a client that never closes cannot keep a thread for ever.
STALL_LIMIT_SECONDS = 600


def write_state_file(path, data):
    """Writes a double's state file whole: a temporary file beside it,
    flushed and synced, renamed over the old one."""
    temporary = "%s.%d.tmp" % (path, os.getpid())
    with open(temporary, "wb") as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, path)


class HoldGate:
    """The requests a "hold" fault keeps until the test releases them. It
    shares the lock of the double's state, so that the number held reads
    together with the rest of the state."""

    def __init__(self, lock):
        self._changed = threading.Condition(lock)
        self.held = 0
        # The release number tells a waiter that its turn came.
        self._releases = 0

    def hold(self, closed):
        """Waits until the next release (True), or until `closed()` tells
        that the client has gone (False; checked every second)."""
        with self._changed:
            self.held += 1
            self._changed.notify_all()
            turn = self._releases
            try:
                while self._releases == turn:
                    if closed():
                        return False
                    self._changed.wait(1.0)
                return True
            finally:
                self.held -= 1

    def release(self):
        """Lets every request held now go on; returns how many there were."""
        with self._changed:
            count = self.held
            self._releases += 1
            self._changed.notify_all()
            return count


class LoopbackHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    sys_version = ""

    def setup(self):
        super().setup()
        # Headers and body leave in two writes: without this the client's
        # delayed acknowledgement holds the body back for tens of ms.
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass

    def log_message(self, format, *args):  # noqa: A002 - the base's signature
        pass

    def _drop(self):
        """Ends the connection without (the rest of) a reply."""
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _client_gone(self):
        """Whether the client has closed the connection (without waiting)."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and not self.connection.recv(1, socket.MSG_PEEK)
        except ValueError:
            # A TLS socket cannot peek; it counts as still there.
            return False
        except OSError:
            return True

    def _trickle(self, interval):
        """Answers 200 with a body announced far longer than what comes: one
        byte per `interval` seconds until the client closes the connection
        (or the safety limit), as a server that keeps a reply alive without
        finishing it."""
        self.send_response(200)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(1 << 30))
        self.end_headers()
        self.wfile.flush()
        deadline = time.monotonic() + STALL_LIMIT_SECONDS
        while time.monotonic() < deadline:
            if self._client_gone():
                break
            try:
                self.wfile.write(b" ")
                self.wfile.flush()
            except OSError:
                break
            if self._closed_within(interval):
                break
        self.close_connection = True

    def _closed_within(self, seconds):
        """Waits up to `seconds` for the client; True once it closed (what
        it sends meanwhile is read and dropped)."""
        readable, _, _ = select.select([self.connection], [], [], seconds)
        if not readable:
            return False
        try:
            return not self.connection.recv(65536)
        except OSError:
            return True

    def _wait_for_close(self):
        """Waits until the client closes the connection (or the safety limit)."""
        deadline = time.monotonic() + STALL_LIMIT_SECONDS
        while time.monotonic() < deadline:
            if self._closed_within(1.0):
                break
        self.close_connection = True


class DoubleProcess:
    """A double run by Debian's python3 for a self-test: the first port it
    prints, its control route, and plain requests on a fresh connection."""

    def __init__(self, script, arguments=(), host="127.0.0.1"):
        self.host = host
        self.process = subprocess.Popen(["/usr/bin/python3", "-B", script] + list(arguments),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline().split()[0])

    def stop(self):
        self.process.stdin.close()
        self.process.wait(60)
        self.process.stdout.close()

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body) of one request."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=120)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def control(self, route, args=None):
        """GET of a control route without args, else POST of them as JSON."""
        status, _, body = self.request("GET" if args is None else "POST", "/_control/" + route,
                                       None if args is None else json.dumps(args))
        value = json.loads(body)
        if status != 200:
            raise AssertionError("control %s: %s" % (route, value))
        return value
