"""Loopback double of the registration server for the agent's tests.

Run with Debian's python3: `/usr/bin/python3 -B regserver.py [options]`. It
serves HTTP/1.1 (HTTPS with --tls-cert and --tls-key) on 127.0.0.1 (or
--host), binds port 0, prints the port it bound on stdout and handles each
connection in a thread of its own. With TLS the line holds two ports: the
TLS one and a plain one for the control route. It stops when its standard
input reaches its end.

Pages below the base path (--base, default "/reg/"): "serverkey.htm" and the
base path itself answer a plain envelope without command with the double's
two public keys and `intresult` 0 (the key fetch and the ping, which share
one path when a client's URL has no trailing "/"); "service.htm" (and the
base path) take armoured requests, decrypted with the double's key, and plain
envelopes as they are. Modules: hvpg (keys and armour), envelope (XML),
state, commands; ../aesblob.py and ../peerconstants.py are shared.

Options: --name (the server's name, default "Alpha"), --key-cache (a file
that keeps the double's key pair between runs, so that a run need not make
an RSA key), --port (default 0), --state-file (a JSON file that keeps the
accounts, devices, device keys and queues between runs: read at start,
written whole after every request), --sandbox (new accounts are active at
once) with --sandbox-host URL (without a depot of its settings,
"getrepository" names that Host Server as the user's cloud server;
--sandbox-hosting NAME makes it a hosting service whose key is pinned
under NAME, with a repository and contract, for a km2 hosting URL).
"""

import argparse
import base64
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import commands  # noqa: E402
import envelope  # noqa: E402
import hvpg  # noqa: E402
import loopback  # noqa: E402
import parcels as parcelstore  # noqa: E402
import peerconstants  # noqa: E402
import state as statemod  # noqa: E402

CONTROL_PREFIX = "/_control/"
SETTINGS = ("name", "url", "other", "preloginRedirect", "plainReplies", "armouredRefusals", "distributors",
            "clientsettings",
            "regserverlist", "replyDistributor", "balance", "depot", "capabilities", "servercap", "media",
            "changelist", "userdata", "authtokens", "failurelist", "emailChangeAtOnce", "notificationResult",
            "aliases")
# The other registration servers a search reply names ("askotherserver").
SETTINGS += ("askOtherServers",)
TRANSPORT_FAULTS = ("drop", "stall", "empty", "notxml", "badroot")
# One writer of the state file at a time.
_state_file_lock = threading.Lock()


class AuthError(Exception):
    def __init__(self, exception, auth):
        super().__init__(str(exception))
        self.exception = exception
        self.auth = auth


def _text(node, tag):
    child = node.find(tag)
    return None if child is None else (child.text or "")


def _keys(node):
    keys = {t: _text(node, t) for t in ("publickey", "publickey2") if _text(node, t)}
    if not keys:
        return None, None
    try:
        pair = statemod.pair_from_blocks(keys.get("publickey", ""), keys.get("publickey2", ""))
    except hvpg.HvpgError as e:
        raise commands.ServerException(commands.CORRUPTED, 0, "key block does not open: %s" % e)
    return keys, pair


def authorize(state, request, encrypted):
    """The authorization's outcome: kind, identity, device, user, the keys
    it carried and the key pair the reply goes to. AuthError when the check
    fails."""
    command = request.command
    auth = {"kind": "none", "identity": "", "device": None, "user": None, "keys": None, "replyKey": None,
            "credentials": None}
    node = request.authorization
    try:
        if node is None:
            if command in commands.UNAUTHORIZED or not encrypted:
                return auth
            raise commands.ServerException(commands.ACCESS_DENIED, 0, "authorization required")
        keys, pair = _keys(node)
        auth["keys"] = keys
        device_text = _text(node, "deviceid")
        code = _text(node, "code")
        device_id = int(device_text) if device_text and device_text.strip().isdigit() else 0
        if device_id:
            device = state.devices.get(device_id)
            if code is not None and _text(node, "md5password") is None and _text(node, "shadowkey") is None:
                regserver = _text(node, "regserver") or ""
                auth.update(kind="foreign", identity="%d@%s" % (device_id, regserver))
                if device is None:
                    raise commands.ServerException(commands.UNKNOWN_DEVICE, 0, "unknown device")
                if device["home"] != regserver or not device["authcode"] or device["authcode"] != code:
                    raise commands.ServerException(commands.AUTHENTICATION_UNVERIFIED, 0, "code not verified")
                key_id = statemod.device_key_id(device_id, regserver)
                if keys and key_id not in state.device_keys:
                    state.set_device_key(device_id, regserver, keys.get("publickey", ""), keys.get("publickey2", ""))
                auth["replyKey"] = state.key_pair(key_id)
            else:
                auth.update(kind="device", identity=str(device_id))
                if device is None:
                    raise commands.ServerException(commands.UNKNOWN_DEVICE, 0, "unknown device")
                # The key a refusal of this device goes to when refusals are
                # armoured (the setting "armouredRefusals"); by default the
                # server refuses in plain, as a real one may.
                auth["refusalKey"] = pair or state.key_pair(statemod.device_key_id(device_id, state.name))
                user = state.users.get(device["user"])
                password = _text(node, "md5password")
                shadow = _text(node, "shadowkey")
                if user is None or (password is None and shadow is None):
                    raise commands.ServerException(commands.WRONG_PASSWORD, 0, "no credentials")
                login = statemod.credential_kind(user, password)
                auth["login"] = login
                auth["wrongPassword"] = password is not None and login is None
                # The super-PIN exchange answers a wrong credential itself (-3).
                if password is not None and login is None and command != "superpinexchange":
                    raise commands.ServerException(commands.WRONG_PASSWORD, 0, "wrong password")
                if shadow is not None and user["shadowkey"] and shadow != user["shadowkey"]:
                    raise commands.ServerException(commands.WRONG_PASSWORD, 0, "wrong shadow key")
                auth.update(device=device, user=user)
                auth["replyKey"] = pair or state.key_pair(statemod.device_key_id(device_id, state.name))
        elif code is not None:
            auth.update(kind="client-code", identity=_text(node, "regserver") or "")
            if code != peerconstants.client_code():
                raise commands.ServerException(commands.UNKNOWN_DISTRIBUTOR, 0, "unknown client code")
            if pair is None:
                raise commands.ServerException(commands.CORRUPTED, 0, "temporary key missing")
            auth["replyKey"] = pair
        else:
            auth.update(kind="temporary", identity="temporary key")
            if pair is None:
                raise commands.ServerException(commands.CORRUPTED, 0, "temporary key missing")
            auth["replyKey"] = pair
        if command in commands.TEMPORARY_KEY and auth["kind"] != "temporary":
            raise commands.ServerException(commands.ACCESS_DENIED, 0, "%s takes the temporary key" % command)
        if command in commands.CLIENT_CODE_ONLY and auth["kind"] != "client-code":
            raise commands.ServerException(commands.ACCESS_DENIED, 0, "%s takes the client code" % command)
    except commands.ServerException as e:
        auth["credentials"] = False
        raise AuthError(e, auth)
    auth["credentials"] = True
    return auth


def _with_slash(path):
    return path if path.endswith("/") else path + "/"


def _fault_answer(fault):
    """(document, code) of a fault that replaces the answer, or None."""
    if fault is None:
        return None
    params = fault.params
    if fault.action in ("exception", "busy"):
        primary = -12555 if fault.action == "busy" else int(params.get("primary", -1))
        return envelope.exception_reply(primary, int(params.get("secondary", 0)), params.get("message", "")), primary
    if fault.action == "intresult":
        code = int(params.get("value", -1))
        return envelope.reply(intresult=code), code
    return None


class RegServerHandler(loopback.LoopbackHandler):
    server_version = "RegServerDouble"

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    # Transport --------------------------------------------------------

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body, content_type="text/xml; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    # Requests ---------------------------------------------------------

    def _serve(self):
        state = self.server.state
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        body = self._read_body()
        if path.startswith(CONTROL_PREFIX):
            self._control(path[len(CONTROL_PREFIX):], body)
            self._save_state()
            return
        page = None
        served = None
        with state.lock:
            bases = [self.server.base] + [_with_slash(a) for a in state.aliases]
        for base in bases:
            if path in (base, base.rstrip("/")):
                page, served = "", base
            elif path.startswith(base) and path[len(base):] in ("serverkey.htm", "service.htm"):
                page, served = path[len(base):], base
            if page is not None:
                break
        if page is None or self.command != "POST":
            self._send(404, b"")
            return
        self._exchange(state, page, body, served)
        self._save_state()

    def _save_state(self):
        path = getattr(self.server, "state_file", None)
        if path:
            with _state_file_lock:
                statemod.save_state_file(self.server.state, path)

    def _exchange(self, state, page, body, base=None):
        entry = state.record({"page": page, "command": None, "encrypted": False, "decrypted": None,
                              "authKind": None, "identity": None, "credentials": None, "request": None,
                              "code": None, "fault": None, "layout": None, "base": base})
        document = body
        if body.startswith(b"-----BEGIN "):
            entry["encrypted"] = True
            try:
                document = state.keys.decrypt(body)
                entry["decrypted"] = True
            except hvpg.HvpgError:
                entry["decrypted"] = False
                self._answer(entry, envelope.exception_reply(commands.CORRUPTED, 0, "cannot decrypt"),
                             commands.CORRUPTED)
                return
        entry["request"] = document.decode("utf-8", "replace")
        try:
            request = envelope.parse_request(document)
        except envelope.EnvelopeError as e:
            self._answer(entry, envelope.exception_reply(e.code, 0, str(e)), e.code)
            return
        entry["command"] = request.command
        name = request.command or ("serverkey" if page == "serverkey.htm" else "ping")
        fault = state.take_fault(name, base)
        if fault:
            entry["fault"] = fault.action
            if fault.action == "delay":
                time.sleep(float(fault.params.get("seconds", 1)))
            elif fault.action == "hold":
                entry["code"] = "held"
                if not state.hold(self._client_gone):
                    entry["code"] = "abandoned"
                    self.close_connection = True
                    return
                if fault.params.get("then") in TRANSPORT_FAULTS:
                    self._transport_fault(entry, fault.params["then"])
                    return
            elif fault.action in TRANSPORT_FAULTS:
                self._transport_fault(entry, fault.action)
                return
            elif fault.action == "trickle":
                entry["code"] = "trickled"
                self._trickle(float(fault.params.get("seconds", 0.2)))
                return

        if request.command is None:
            answer = _fault_answer(fault)
            if answer is None:
                blocks = state.other_blocks() if fault and fault.action == "swapkey" else state.public_blocks
                answer = (envelope.reply([("publickey", envelope.Armour(blocks[0])),
                                          ("publickey2", envelope.Armour(blocks[1]))]), 0)
            self._answer(entry, *answer)
            return

        try:
            auth = authorize(state, request, entry["encrypted"])
        except AuthError as e:
            entry.update(authKind=e.auth["kind"], identity=e.auth["identity"], credentials=False)
            x = e.exception
            document = envelope.exception_reply(x.primary, x.secondary, x.message)
            refusal_key = e.auth.get("refusalKey") or e.auth.get("replyKey")
            if refusal_key is not None and state.armouredRefusals and not state.plainReplies \
                    and not (fault and fault.action == "plain"):
                document = refusal_key.encrypt(document)
            self._answer(entry, document, x.primary)
            return
        entry.update(authKind=auth["kind"], identity=auth["identity"], credentials=True)
        reply_key = auth["replyKey"]

        answer = _fault_answer(fault)
        if answer is not None:
            document, code = answer
        else:
            scripted = state.take_scripted(request.command)
            try:
                if scripted is not None:
                    markup = scripted.get("markup")
                    if markup is None:
                        result = scripted.get("intresult", 0)
                        markup = (envelope.int_tag("intresult", result) if result is not None else "") \
                            + envelope.elements([tuple(p) for p in scripted.get("elements", [])])
                    code = scripted.get("intresult", 0)
                else:
                    markup, code = commands.run(commands.Context(state, request, auth))
                document = envelope.raw_reply(markup)
                if scripted is not None and scripted.get("trailer"):
                    document += scripted["trailer"].encode("utf-8")
            except commands.ServerException as x:
                entry["layout"] = auth.get("layout")
                document = envelope.exception_reply(x.primary, x.secondary, x.message)
                code = x.primary
        if fault and fault.action == "wrongkey":
            document = state.other_keys().encrypt(document)
        elif reply_key is not None and not state.plainReplies and not (fault and fault.action == "plain") \
                and not (fault and fault.params.get("plain")):
            document = reply_key.encrypt(document)
        self._answer(entry, document, code)

    def _transport_fault(self, entry, action):
        if action == "drop":
            entry["code"] = "dropped"
            self._drop()
        elif action == "stall":
            self._wait_for_close()
            entry["code"] = "stalled"
        elif action == "empty":
            self._answer(entry, b"", None)
        elif action == "notxml":
            self._answer(entry, b"<html><body>Service unavailable</body></html>", None)
        elif action == "badroot":
            self._answer(entry, (envelope.XML_DECLARATION + "<kavrimondx><intresult>0</intresult></kavrimondx>")
                         .encode("utf-8"), None)

    def _answer(self, entry, document, code):
        entry["code"] = code
        self._send(200, document)

    # Control ------------------------------------------------------------

    def _control(self, route, body):
        try:
            args = json.loads(body.decode("utf-8")) if body else {}
            status, value = 200, control(self.server.state, self.command, route, args)
        except (KeyError, ValueError, TypeError) as e:
            status, value = 400, {"error": str(e)}
        self._send(status, json.dumps(value).encode("utf-8"), "application/json")


def control(state, method, route, args):
    """The JSON answer of a control request."""
    if route == "state":
        return state.describe()
    if route == "journal":
        with state.lock:
            return {"requests": [dict(e) for e in state.journal]}
    if method != "POST":
        raise ValueError("%s takes a POST" % route)
    with state.lock:
        if route == "reset":
            state.reset()
            state.url = state.initial_url
            return {}
        if route == "journal/clear":
            state.journal = []
            return {}
        if route == "settings":
            for key, value in args.items():
                if key not in SETTINGS:
                    raise ValueError("unknown setting %r" % key)
                setattr(state, key, value)
            return {k: getattr(state, k) for k in ("name", "url", "other")}
        if route == "user":
            return state.add_user(args)
        if route == "device":
            return state.add_device(args)
        if route == "userblob":
            return state.add_user_blob(args["user"], args["globalid"], args.get("type", "pic"),
                                       base64.b64decode(args.get("content", "")))
        if route == "key":
            state.set_device_key(int(args["id"]), args.get("server") or state.name, args.get("publickey", ""),
                                 args.get("publickey2", ""))
            return {"keyId": statemod.device_key_id(int(args["id"]), args.get("server") or state.name)}
        if route == "message":
            return state.queue_message(int(args["device"]), args)
        if route == "parcel":
            user = state.users.get(args.get("user", ""))
            if user is None:
                raise ValueError("unknown user %r" % args.get("user"))
            return parcelstore.add_parcel(state, user, args)
        if route == "usermessage":
            return state.queue_user_message(args["user"], args)
        if route == "pollreply":
            return state.set_poll_reply(args)
        if route == "fault":
            if args.get("action") not in TRANSPORT_FAULTS + ("delay", "exception", "busy", "intresult", "plain",
                                                             "wrongkey", "swapkey", "hold", "trickle"):
                raise ValueError("unknown fault action %r" % args.get("action"))
            return {"id": state.add_fault(args).number}
        if route == "release":
            return {"released": state.release()}
        if route == "faults/clear":
            state.faults = []
            return {}
        if route == "reply":
            entry = {k: v for k, v in args.items() if k in ("elements", "markup", "intresult", "count", "trailer")}
            state.scripted.setdefault(args["command"], []).append(entry)
            return {}
        if route == "replies/clear":
            state.scripted = {}
            return {}
    raise ValueError("unknown control route %r" % route)


class RegServerDouble(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, address, handler, tls=None):
        self.tls = tls
        super().__init__(address, handler)

    def get_request(self):
        connection, address = self.socket.accept()
        if self.tls is not None:
            # The handshake runs on the handler's thread, at its first read.
            connection = self.tls.wrap_socket(connection, server_side=True, do_handshake_on_connect=False)
        return connection, address

    def handle_error(self, request, client_address):
        # A client that went away before its answer (an agent that stops
        # ends its waits) is no fault of the double's.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--base", default="/reg/")
    parser.add_argument("--name", default="Alpha")
    parser.add_argument("--key-cache")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    # A sandbox keeps its accounts in a file and its address between runs.
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--state-file")
    parser.add_argument("--sandbox", action="store_true")
    parser.add_argument("--sandbox-host", default="")
    parser.add_argument("--sandbox-hosting", default="")
    options = parser.parse_args()
    if not options.base.startswith("/") or options.base.startswith(CONTROL_PREFIX):
        parser.error("the base path starts with / and stays off the control route")

    state = statemod.State(options.name, statemod.own_key_pair(options.key_cache, name=options.name))
    state.sandbox = options.sandbox
    state.sandbox_host = options.sandbox_host
    state.sandbox_hosting = options.sandbox_hosting
    if options.state_file:
        statemod.load_state_file(state, options.state_file)
    servers = []
    tls = None
    if options.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(options.tls_cert, options.tls_key)
    main_server = RegServerDouble((options.host, options.port), RegServerHandler, tls)
    servers.append(main_server)
    if tls is not None:
        servers.append(RegServerDouble((options.host, 0), RegServerHandler))
    port = main_server.server_address[1]
    state.initial_url = "%s://%s:%d%s" % ("https" if tls else "http", options.host, port, options.base)
    state.url = state.initial_url
    for server in servers:
        server.state = state
        server.state_file = options.state_file
        server.base = options.base if options.base.endswith("/") else options.base + "/"
        threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write(" ".join(str(s.server_address[1]) for s in servers) + "\n")
    sys.stdout.flush()
    while sys.stdin.buffer.read(65536):
        pass
    for server in servers:
        server.shutdown()
    # A request answered just before the end may not have saved yet.
    if options.state_file:
        with _state_file_lock:
            statemod.save_state_file(state, options.state_file)
    os._exit(0)


if __name__ == "__main__":
    main()
