"""Loopback double of a Host Server for the agent's tests.

Run with Debian's python3: `/usr/bin/python3 -B hostserver.py`. It serves
HTTP/1.1 on 127.0.0.1, binds port 0, prints the port it bound on stdout and
handles each connection in a thread of its own. It stops when its standard
input reaches its end, which happens when the test that started it closes
the pipe or dies, so a failed test leaves no server behind.

Protocol handlers: km2 (Space paths, the store, ping.xml), kmps (encrypted
commands on the base path) and control (the test's route, /_control/).
"""

import json
import os
import select
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import control  # noqa: E402
import km2  # noqa: E402
import kmps  # noqa: E402
import store  # noqa: E402

# A stall that waits for the client to go away gives up after this long, so
# that a client that never closes cannot keep a thread for ever.
STALL_LIMIT_SECONDS = 600

HTML_PAGE = (b"<!DOCTYPE html><html><head><title>Portal</title></head>"
             b"<body><p>Please sign in to the network.</p></body></html>")


class HostServerHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "HostServerDouble"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base's signature
        pass

    def do_GET(self):
        self._serve()

    def do_HEAD(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    # Transport --------------------------------------------------------

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, reply, limit=None):
        """Sends a reply; with `limit`, only that many body bytes and then the
        connection is dropped."""
        self.send_response(reply.status)
        for name, value in reply.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        body = reply.body if self.command != "HEAD" else b""
        if limit is not None:
            self.wfile.write(body[:limit])
            self.wfile.flush()
            self._drop()
            return
        self.wfile.write(body)
        self.wfile.flush()

    def _drop(self):
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _wait_for_close(self):
        """Waits until the client closes the connection (or the safety limit)."""
        deadline = time.monotonic() + STALL_LIMIT_SECONDS
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 1.0)
            if readable:
                try:
                    if not self.connection.recv(65536):
                        break
                except OSError:
                    break
        self.close_connection = True

    def _json(self, status, value):
        body = json.dumps(value).encode("utf-8")
        self._send(km2.Reply(status, body, "application/json"))

    # Requests ---------------------------------------------------------

    def _serve(self):
        state = self.server.state
        split = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(split.path)
        query = urllib.parse.parse_qsl(split.query, keep_blank_values=True)
        body = self._read_body()

        if path.startswith(control.PREFIX):
            try:
                args = json.loads(body.decode("utf-8")) if body else {}
            except ValueError:
                self._json(400, {"error": "the body is not JSON"})
                return
            status, value = control.handle(state, self.command, path[len(control.PREFIX):], args)
            self._json(status, value)
            return

        kind, space_id, rel = km2.classify(state, self.command, path, self.headers, body)
        entry = state.record({
            "method": self.command,
            "path": path,
            "query": [[k, v] for k, v in query],
            "headers": {k: v for k, v in self.headers.items()},
            "bodySize": len(body),
            "kind": kind,
            "space": space_id,
            "status": None,
            "fault": None,
            "applied": False,
            "closed": False,
        })
        request = {"method": self.command, "path": path, "query": query,
                   "headers": self.headers, "body": body, "kind": kind,
                   "space": space_id, "rel": rel, "entry": entry}

        fault = state.pick_fault(request, "before")
        limit = None
        if fault is not None:
            state.update_record(entry, fault=fault.action, faultId=fault.number)
            params = fault.params
            if fault.action == "status":
                self._finish(entry, km2.Reply(int(params.get("status", 503))))
                return
            if fault.action == "xml":
                self._finish(entry, _fault_xml(params))
                return
            if fault.action == "html":
                self._finish(entry, km2.Reply(200, HTML_PAGE, "text/html"))
                return
            if fault.action == "redirect":
                location = params.get("location") or "http://127.0.0.1:%d%s%s/%s" % (
                    state.port, km2.PLAIN_PREFIX, space_id or "-", path.rsplit("/", 1)[-1])
                self._finish(entry, km2.Reply(302, headers=[("Location", location)]))
                return
            if fault.action == "drop":
                if "afterBytes" in params and kind in ("getlog", "getblob", "store", "ping"):
                    limit = int(params["afterBytes"])
                else:
                    state.update_record(entry, status=0)
                    self._drop()
                    return
            if fault.action == "stall":
                if "seconds" in params:
                    time.sleep(float(params["seconds"]))
                else:
                    self._wait_for_close()
                    state.update_record(entry, status=0, closed=True)
                    return

        if kind == "kmps":
            reply = kmps.handle(state, request)
        else:
            reply = km2.handle(state, request)
        state.update_record(entry, applied=reply.applied, note=reply.note)

        if reply.applied and 200 <= reply.status < 300:
            after = state.pick_fault(request, "after")
            if after is not None:
                state.update_record(entry, fault=after.action, faultId=after.number)
                if after.action == "drop":
                    state.update_record(entry, status=0)
                    self._drop()
                    return
                if "seconds" in after.params:
                    time.sleep(float(after.params["seconds"]))
                else:
                    self._wait_for_close()
                    state.update_record(entry, status=0, closed=True)
                    return
        self._finish(entry, reply, limit)

    def _finish(self, entry, reply, limit=None):
        self.server.state.update_record(entry, status=reply.status)
        self._send(reply, limit)


def _fault_xml(params):
    status = int(params.get("flags", 0))
    errorcode = int(params.get("errorcode", 0))
    extra = []
    restore = params.get("restore")
    if restore:
        restore = restore if isinstance(restore, dict) else {}
        status |= km2.FLAG_RESTORE_REQUIRED
        extra += [("restoreid", restore.get("restoreid", 1)),
                  ("lastlog", restore.get("lastlog", 0)),
                  ("logoffset", restore.get("logoffset", 0))]
    verify = params.get("verify")
    if verify:
        verify = verify if isinstance(verify, dict) else {}
        errorcode = km2.ERROR_PUT_VERIFY_TIMEOUT
        extra += [("filelength", verify.get("filelength", 0)),
                  ("md5offset", verify.get("md5offset", 0))]
    return km2.xml_reply(status, errorcode, int(params.get("status", 200)), extra,
                         params.get("message", ""))


class HostServerDouble(ThreadingHTTPServer):
    daemon_threads = True
    # Many clients connect at once on a loaded machine.
    request_queue_size = 64


def main():
    server = HostServerDouble(("127.0.0.1", 0), HostServerHandler)
    server.state = store.State()
    server.state.port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("%d\n" % server.state.port)
    sys.stdout.flush()
    # Serve until the starter closes our standard input (or is gone).
    while sys.stdin.buffer.read(65536):
        pass
    server.shutdown()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
