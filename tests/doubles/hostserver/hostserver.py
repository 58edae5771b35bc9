"""Loopback double of a Host Server for the agent's tests.

Run with Debian's python3: `/usr/bin/python3 -B hostserver.py`. It serves
HTTP/1.1 on 127.0.0.1, binds port 0, prints the port it bound on stdout and
handles each connection in a thread of its own. It stops when its standard
input reaches its end, which happens when the test that started it closes
the pipe or dies, so a failed test leaves no server behind.

Options: --port (default 0), --state-file (a file that keeps the Spaces
between runs: read at start, written whole after every request; the blobs'
bytes are files of their own in the folder "<state file>.blobs" beside it,
so the file stays small),
--kmps-password, --version (the host version), --kmpv3-spaces ("newspace"
makes a KMPv3 Space with a numeric id, as a sandbox's agent uses it),
--key-cache (a file that keeps the hosting service's key pairs and their
public blocks between runs, so that clients that stored the key go on
using it).

Protocol handlers: km2 (Space paths, the store, ping.xml), kmps (encrypted
commands on the base path) and control (the test's route, /_control/).
"""

import argparse
import hashlib
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import blobs  # noqa: E402
import control  # noqa: E402
import hosting  # noqa: E402
import km2  # noqa: E402
import kmps  # noqa: E402
import kmpv3  # noqa: E402
import loopback  # noqa: E402
import store  # noqa: E402

HTML_PAGE = (b"<!DOCTYPE html><html><head><title>Portal</title></head>"
             b"<body><p>Please sign in to the network.</p></body></html>")


class HostServerHandler(loopback.LoopbackHandler):
    server_version = "HostServerDouble"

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

    def handle_one_request(self):
        super().handle_one_request()
        # A sandbox keeps its Spaces between runs (--state-file); the files
        # of blobs that went are removed.
        store.after_request(self.server.state, getattr(self.server, "state_file", None))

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
        connection is dropped. A blob's bytes go from its file in pieces."""
        try:
            self.send_response(reply.status)
            for name, value in reply.headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            pieces = blobs.pieces(reply.body, limit) if self.command != "HEAD" else []
            for piece in pieces:
                self.wfile.write(piece)
            self.wfile.flush()
            if limit is not None:
                self._drop()
        finally:
            blobs.close(reply.body)

    def _json(self, status, value):
        body = json.dumps(value).encode("utf-8")
        self._send(km2.Reply(status, body, "application/json"))

    # Requests ---------------------------------------------------------

    def _serve(self):
        state = self.server.state
        split = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(split.path)
        query = urllib.parse.parse_qsl(split.query, keep_blank_values=True)
        if self.command == "POST" and hosting.claims(path):
            status, reply = hosting.handle(state, path[len(hosting.PATH):], self._read_body())
            self._send(km2.Reply(status, reply, "text/xml"))
            return
        if kmpv3.claims(state, path):
            self._serve_kmpv3(path)
            return
        body = self._read_body()

        if path.startswith(control.PREFIX):
            try:
                args = json.loads(body.decode("utf-8")) if body else {}
            except ValueError:
                self._json(400, {"error": "the body is not JSON"})
                return
            route = path[len(control.PREFIX):]
            if route == "kmpv3/listener":
                self._json(200, {"port": self.server.second_listener()})
                return
            if route.startswith("hosting/"):
                try:
                    self._json(200, hosting.control(state, route[len("hosting/"):], args))
                except (KeyError, ValueError, TypeError) as e:
                    self._json(400, {"error": str(e)})
                return
            if route == "reset":
                hosting.reset(state)
            if route.startswith("kmpv3/"):
                try:
                    self._json(200, kmpv3.control(state, route[len("kmpv3/"):], args))
                except (KeyError, ValueError, TypeError) as e:
                    self._json(400, {"error": str(e)})
                return
            status, value = control.handle(state, self.command, route, args)
            self._json(status, value)
            return

        if self.command == "POST" and kmpv3.is_statistics(body) and path.rstrip("/") in ("", state.base.rstrip("/")):
            state.record({"protocol": "plain", "method": "POST", "path": path, "command": "GetSpaceStatistik",
                          "bodySize": len(body), "status": 200})
            self._send(km2.Reply(200, kmpv3.statistics(state, body), "text/xml"))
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
            if fault.action == "hold" and not self._held_until_release(state, entry):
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

    # KMPv3 ----------------------------------------------------------------

    def _serve_kmpv3(self, path):
        state = self.server.state
        declared = int(self.headers.get("Content-Length") or 0)
        entry = state.record({"protocol": "kmpv3", "method": self.command, "path": path, "command": None,
                              "spids": [], "args": [], "auth": None, "ts": None, "pv": None, "bodySize": None,
                              "bodyMd5": None, "status": None, "err": None, "fault": None})
        try:
            command = kmpv3.parse(state, path)
        except kmpv3.BadRequest as e:
            self._read_body_upto(declared)
            self._kmpv3_send(entry, kmpv3.exception(state, kmpv3.ERR_BAD_REQUEST, str(e)))
            return
        state.update_record(entry, command=command.name, spids=command.spids(), args=command.args)
        fault = kmpv3.take_fault(state, command.name)
        params = fault.params if fault else {}
        if fault is not None:
            state.update_record(entry, fault=fault.action)
        if fault is not None and fault.action == "drop" and "afterBodyBytes" in params:
            self._read_body_upto(min(declared, int(params["afterBodyBytes"])))
            state.update_record(entry, status=0)
            self._drop()
            return
        body = self._read_body_upto(declared)
        state.update_record(entry, bodySize=len(body), bodyMd5=hashlib.md5(body).hexdigest())
        if fault is not None:
            if fault.action == "status" and len(body) >= int(params.get("minBody", 0)) \
                    and len(self.path.encode("utf-8")) >= int(params.get("minUrl", 0)):
                self._kmpv3_send(entry, kmpv3.Reply(int(params.get("status", 503)),
                                                    params.get("body", "").encode("utf-8"),
                                                    params.get("contentType", "text/plain")))
                return
            if fault.action == "redirect":
                if params.get("target") == "other" and self.server.second_listener():
                    host = "127.0.0.2" if self.server.server_address[0] != "127.0.0.2" else "127.0.0.1"
                    port = self.server.state.second_port if host == "127.0.0.2" else self.server.state.port
                    location = "http://%s:%d%s" % (host, port, self.path)
                else:
                    location = self.path
                self._kmpv3_send(entry, kmpv3.Reply(302, b"", "text/plain", [("Location", location)]))
                return
            if fault.action == "delay":
                time.sleep(float(params.get("seconds", 1)))
            # Unapplied until the next release, then answered as without the
            # fault; a client that closes first ends it.
            if fault.action == "wait" and not self._held_until_release(state, entry):
                return
            if fault.action == "stall":
                self._wait_for_close()
                state.update_record(entry, status=0, closed=True)
                return
            if fault.action == "drop" and "afterReplyBytes" not in params:
                state.update_record(entry, status=0)
                self._drop()
                return

        refused = self._kmpv3_check(entry, command)
        if refused is not None:
            self._kmpv3_send(entry, refused)
            return
        if fault is not None and fault.action == "exception":
            self._kmpv3_send(entry, kmpv3.exception(state, int(params.get("err", -25016)), params.get("msg", ""),
                                                    params.get("stat")))
            return
        if fault is not None and fault.action == "badmd5" and command.name in kmpv3.UPLOADS:
            # The chunk counts as damaged on the way: refused, not applied.
            with state.lock:
                space = state.spaces.get(command.arg("spid"))
                key = space.key.encode("utf-8") if space is not None else b""
            self._kmpv3_send(entry, kmpv3.spaces_reply(state, command, [{"spid": int(command.arg("spid")),
                                                                         "err": kmpv3.ERR_MD5}], [key]))
            return
        reply = kmpv3.handle(state, self.command, command, body, declared, fault, self.server.server_address[1])
        if fault is not None and fault.action == "putverify" and command.name in kmpv3.UPLOADS:
            with state.lock:
                key = state.spaces[command.arg("spid")].key.encode("utf-8")
            reply = kmpv3.spaces_reply(state, command, [{"spid": int(command.arg("spid")),
                                                         "err": kmpv3.ERR_PUT_VERIFY}], [key])
        if fault is not None and fault.action == "pib":
            reply.body = blobs.prepend(b"".join(b"#pib=%d\n" % i for i in range(int(params.get("lines", 2)))),
                                       reply.body)
        if fault is not None and fault.action == "hold":
            # Applied and answered in the journal, but the reply never
            # leaves: the client is stopped in the window between the
            # server's answer and its own record of it.
            state.update_record(entry, status=reply.status, err=reply.err, held=True)
            blobs.close(reply.body)
            self._wait_for_close()
            state.update_record(entry, closed=True)
            return
        limit = int(params["afterReplyBytes"]) if fault is not None and fault.action == "drop" else None
        self._kmpv3_send(entry, reply, limit)

    def _kmpv3_check(self, entry, command):
        """The refusal of a request whose signature or time does not pass, or
        None."""
        state = self.server.state
        with state.lock:
            spaces = [state.spaces.get(spid) for spid in command.spids()]
            keys = None if any(s is None for s in spaces) else b"".join(s.key.encode("utf-8") for s in spaces)
            new_host = kmpv3.version_tuple(state.version) >= (3, 6, 2)
        pv = command.arg("pv")
        state.update_record(entry, pv=(pv == "2") == new_host and (pv is None or pv == "2"))
        # A Space the double never held cannot be checked: its key is unknown.
        if keys is not None:
            good = kmpv3.signature(command.signed_text, keys) == command.auth
            state.update_record(entry, auth=good)
            if not good:
                return kmpv3.exception(state, kmpv3.ERR_AUTH, "authorization failed")
        ts = command.arg("ts")
        if ts is None and command.name == "getblob":
            state.update_record(entry, ts=True)
            return None
        fresh = ts is not None and ts.lstrip("-").isdigit() \
            and abs(int(ts) - kmpv3.now(state)) <= kmpv3.settings(state).skew
        state.update_record(entry, ts=fresh)
        if not fresh:
            return kmpv3.exception(state, kmpv3.ERR_TIME_LAPSE, with_ts=True)
        return None

    def _held_until_release(self, state, entry):
        """Holds the request until a release; False (the connection then
        closes) when the client went first."""
        state.update_record(entry, held=True)
        released = state.holds.hold(self._client_gone)
        state.update_record(entry, held=False)
        if not released:
            state.update_record(entry, status=0, closed=True)
            self.close_connection = True
        return released

    def _read_body_upto(self, length):
        """At most `length` body bytes; fewer when the client went away."""
        chunks = []
        left = length
        while left > 0:
            try:
                chunk = self.rfile.read(min(left, 1 << 20))
            except OSError:
                break
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def _kmpv3_send(self, entry, reply, limit=None):
        self.server.state.update_record(entry, status=reply.status, err=reply.err)
        headers = list(reply.headers)
        if reply.content_type:
            headers.append(("Content-Type", reply.content_type))
        self._send(km2.Reply(reply.status, reply.body, headers=headers), limit)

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
    second = None

    def second_listener(self):
        """The port of the listener on 127.0.0.2 (the second host name of
        the same server), started on first use."""
        with self.state.lock:
            owner = self.owner if getattr(self, "owner", None) is not None else self
            if owner.second is None:
                owner.second = HostServerDouble(("127.0.0.2", 0), HostServerHandler)
                owner.second.state = self.state
                owner.second.owner = owner
                # Its requests save the same state file.
                owner.second.state_file = getattr(owner, "state_file", None)
                self.state.second_port = owner.second.server_address[1]
                threading.Thread(target=owner.second.serve_forever, daemon=True).start()
            return self.state.second_port

    def handle_error(self, request, client_address):
        # A client that went away before its answer (an agent that stops
        # ends its waits) is no fault of the double's.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    # A sandbox keeps its address and its Spaces between runs.
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--state-file")
    parser.add_argument("--kmps-password")
    parser.add_argument("--version")
    parser.add_argument("--kmpv3-spaces", action="store_true")
    parser.add_argument("--key-cache")
    options = parser.parse_args()
    if options.key_cache:
        hosting.set_key_cache(options.key_cache)
    server = HostServerDouble(("127.0.0.1", options.port), HostServerHandler)
    server.state = store.State(store.blob_folder_of(options.state_file) if options.state_file else None)
    server.state.port = server.server_address[1]
    if options.kmps_password:
        server.state.kmps_password = options.kmps_password
    if options.version:
        server.state.version = options.version
    server.state.kmpv3_spaces = options.kmpv3_spaces
    server.state_file = options.state_file
    if options.state_file:
        store.load_state_file(server.state, options.state_file)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("%d\n" % server.state.port)
    sys.stdout.flush()
    # Serve until the starter closes our standard input (or is gone).
    while sys.stdin.buffer.read(65536):
        pass
    server.shutdown()
    # A request answered just before the end may not have saved yet.
    if options.state_file:
        store.save_state_file(server.state, options.state_file)
    server.state.blobs.close()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
