"""The KM2 Host Server protocol over the double's Space store.

Layout below the base path: <base>/<id>/protolog/ and <base>/<id>/snapshot/
hold numbered pages "<n>.log" and "last.log"; <base>/<id>/data/<name> the
blobs; <base>/<id>/public/<folder>/<name> the published files. Blobs held in
the store are served on the same port under /plain/<id>/<name>.

Writes (PUT, and the POSTs REMOVE, DELETE and RENAME) need the session of a
login and the key code of its next code; every write that passes the check
spends the code, and a 2xx reply hands out a fresh one.
"""

import re
from xml.sax.saxutils import escape

import blobs
import store

PING_PATH = "/hvas/p1_as/p1a/ping.xml"
PLAIN_PREFIX = "/plain/"

ERROR_MD5_MISMATCH = -2
ERROR_RENAME_TARGET_EXISTS = -1
ERROR_SPACE_DOES_NOT_EXIST = -25010
FLAG_SPACE_DELETED = 0x4
FLAG_RESTORE_REQUIRED = 0x200
ERROR_PUT_VERIFY_TIMEOUT = -6


class Reply:
    def __init__(self, status, body=b"", content_type=None, headers=None):
        self.status = status
        self.body = body
        self.headers = list(headers or [])
        if content_type:
            self.headers.append(("Content-Type", content_type))
        self.applied = False
        self.note = None


def status_xml(status=0, errorcode=0, message="", extra=None):
    parts = ['<?xml version="1.0" encoding="utf-8"?><tessarovinde>',
             "<status>%d</status><errorcode>%d</errorcode>" % (status, errorcode),
             "<message>%s</message>" % escape(message) if message else "<message/>"]
    for name, value in (extra or []):
        parts.append("<%s>%s</%s>" % (name, escape(str(value)), name))
    parts.append("</tessarovinde>")
    return "".join(parts).encode("utf-8")


def xml_reply(status=0, errorcode=0, http_status=200, extra=None, message=""):
    return Reply(http_status, status_xml(status, errorcode, message, extra), "text/xml")


def empty(status, note=None):
    reply = Reply(status)
    reply.note = note
    return reply


def classify(state, method, path, headers, body):
    """The request's kind and, inside a Space, the Space id and the path
    below its folder."""
    with state.lock:
        base = state.base.rstrip("/")
    if method == "GET" and path == PING_PATH:
        return "ping", None, None
    if path.startswith(PLAIN_PREFIX):
        return "store", None, None
    if method == "POST" and path in (base, base + "/", "/" if not base else base):
        return "kmps", None, None
    if not path.startswith(base + "/"):
        return "other", None, None
    rest = path[len(base) + 1:]
    space_id, _, rel = rest.partition("/")
    rel = rel.rstrip("/") if rel.endswith("/") else rel
    if not store.is_plain_name(space_id):
        return "other", None, None
    parts = rel.split("/") if rel else []
    if method == "POST":
        if body == b"LOGIN\r\n":
            kind = "login"
        elif body == b"REMOVE":
            kind = "remove"
        elif body == b"DELETE":
            kind = "delete"
        elif body.startswith(b"RENAME\r\n"):
            kind = "rename"
        else:
            kind = "post"
    elif method == "PUT":
        log = parts[:1] in (["protolog"], ["snapshot"])
        kind = "putlog" if log or headers.get("Seek-Pos") == "EOF" else "putblob"
    elif method in ("GET", "HEAD"):
        kind = "getlog" if parts[:1] in (["protolog"], ["snapshot"]) else "getblob"
    else:
        kind = "other"
    return kind, space_id, rel


def _number(text):
    if text is None or not re.fullmatch(r"[0-9]+", text):
        return None
    return int(text)


def _query_value(query, key):
    for k, v in query:
        if k == key:
            return v
    return None


def _plain_url(state, space_id, name):
    return "http://127.0.0.1:%d%s%s/%s" % (state.port, PLAIN_PREFIX, space_id, name)


def handle(state, request):
    """The reply to a request of the Space paths, the ping and the store.
    `request` holds method, path, query (pairs), headers, body, kind, space
    and rel."""
    kind = request["kind"]
    if kind == "ping":
        with state.lock:
            version = state.version
        body = ('<?xml version="1.0" encoding="utf-8"?><kavrimond><intresult>0</intresult>'
                "<sver>%s</sver></kavrimond>" % escape(version)).encode("utf-8")
        return Reply(200, body, "text/xml")
    if kind == "store":
        return _handle_store(state, request)
    if kind == "other" or request["space"] is None:
        return empty(404, "no such path")

    with state.lock:
        space = state.spaces.get(request["space"])
        if space is None:
            return xml_reply(0, ERROR_SPACE_DOES_NOT_EXIST)
        if space.deleted:
            return xml_reply(FLAG_SPACE_DELETED | space.flags, ERROR_SPACE_DOES_NOT_EXIST)
        if space.flags:
            return xml_reply(space.flags, 0)

    if kind == "login":
        session_id, code = state.new_session(space.id)
        reply = xml_reply()
        reply.headers += [("P1Session", session_id), ("P1NextCode", code.hex())]
        return reply

    if kind in ("getlog", "getblob"):
        return _handle_read(state, space, request)

    if kind not in ("putlog", "putblob", "remove", "delete", "rename"):
        return empty(400, "unknown request")

    session_id = request["headers"].get("P1Session")
    key_code = request["headers"].get("P1KeyCode")
    if not state.spend_session(session_id, key_code, space):
        return empty(403, "no live session or a wrong key code")
    with state.lock:
        reply = _apply_write(state, space, request)
    if 200 <= reply.status < 300:
        code = state.renew_session(session_id)
        if code is not None:
            reply.headers.append(("P1NextCode", code.hex()))
    else:
        state.end_session(session_id)
    return reply


def _handle_read(state, space, request):
    headers = request["headers"]
    query = request["query"]
    seek_text = headers.get("Seek-Pos")
    length_text = headers.get("Maximum-Length")
    offset = _number(seek_text) if seek_text is not None else 0
    length = _number(length_text) if length_text is not None else 0
    if offset is None or length is None:
        return empty(400, "Seek-Pos and Maximum-Length are decimal numbers")
    # The query items repeat the headers; a client that sends both must send the same.
    for item, value in (("SeekPos", seek_text), ("MaximumLength", length_text)):
        q = _query_value(query, item)
        if q is not None and value is not None and q != value:
            return empty(400, "%s differs from its header" % item)
    parts = store.split_space_path(request["rel"]) if request["rel"] else None
    if parts is None:
        return empty(404, "no such file")
    rel = "/".join(parts)
    # Under the lock up to the reply: a blob's file opens before a write
    # could replace it.
    with state.lock:
        data = space.files.get(rel)
        held = rel in space.held
        if data is None:
            return empty(404, "no such file")
        if held and store.is_blob(parts) and parts[0] == "data":
            return Reply(302, headers=[("Location", _plain_url(state, space.id, parts[1]))])
        if offset > len(data):
            return empty(416, "offset beyond the end")
        end = len(data) if length == 0 else min(len(data), offset + length)
        return Reply(200, blobs.part(data, offset, end), "application/octet-stream",
                     [("P1Length", str(len(data)))])


def _apply_write(state, space, request):
    """Runs under the state lock after the session check."""
    kind = request["kind"]
    rel = request["rel"]
    parts = store.split_space_path(rel) if rel else []
    if parts is None:
        return empty(400, "not a plain path")
    body = request["body"]
    headers = request["headers"]

    if kind == "delete":
        if parts:
            return empty(400, "DELETE goes to the Space root")
        space.deleted = True
        space.files.clear()
        space.held.clear()
        reply = xml_reply()
        reply.applied = True
        return reply

    if kind == "rename":
        if not (store.is_log_page(parts) and parts[1] == "last.log"):
            return empty(400, "RENAME goes to a last.log")
        try:
            name = body[len(b"RENAME\r\n"):].decode("utf-8")
        except UnicodeDecodeError:
            return empty(400, "the new name is not UTF-8")
        if not store.is_plain_name(name):
            return empty(400, "the new name is not a plain name")
        source = "/".join(parts)
        target = parts[0] + "/" + name
        if source not in space.files:
            return empty(404, "no last.log")
        if target in space.files:
            return xml_reply(0, ERROR_RENAME_TARGET_EXISTS)
        space.files[target] = space.files.pop(source)
        reply = xml_reply()
        reply.applied = True
        return reply

    if kind == "remove":
        if not store.is_blob(parts):
            return empty(400, "REMOVE goes to a blob")
        if rel not in space.files:
            return empty(404, "no such blob")
        del space.files[rel]
        space.held.discard(rel)
        reply = xml_reply()
        reply.applied = True
        return reply

    seek = headers.get("Seek-Pos")
    if kind == "putlog":
        if not (store.is_log_page(parts) and parts[1] == "last.log" and seek == "EOF"):
            return empty(400, "a log takes appends to its last.log only")
        space.files[rel] = space.files.get(rel, b"") + body
        reply = xml_reply()
        reply.applied = True
        return reply

    # A blob block.
    if not store.is_blob(parts):
        return empty(400, "not a blob path")
    query_seek = _query_value(request["query"], "SeekPos")
    if seek is None:
        if query_seek is not None:
            return empty(400, "SeekPos without Seek-Pos")
        offset = 0
    else:
        offset = _number(seek)
        if offset is None:
            return empty(400, "Seek-Pos is a decimal number")
        if query_seek != seek:
            return empty(400, "SeekPos differs from Seek-Pos")
    current = space.files.get(rel) if offset else None
    if offset > (len(current) if current is not None else 0):
        return empty(416, "offset beyond the end")
    # Appended in place at the end; a write below the end cuts the rest, so
    # it goes to a new file with the bytes before it (see blobs).
    if offset == 0:
        blob = state.blobs.new_blob()
    elif offset == len(current) and isinstance(current, blobs.Blob):
        blob = current
    else:
        blob = state.blobs.copy_prefix(current, offset) if isinstance(current, blobs.Blob) \
            else state.blobs.new_blob(bytes(current[:offset]))
    blob.append(body)
    space.files[rel] = blob
    if offset == 0:
        space.held.discard(rel)
    check = headers.get("P1MD5Check")
    if check is not None and blob.md5() != check:
        del space.files[rel]
        space.held.discard(rel)
        reply = xml_reply(0, ERROR_MD5_MISMATCH)
        reply.applied = True
        return reply
    if check is not None:
        blob.sync()
    reply = xml_reply()
    reply.applied = True
    return reply


_RANGE = re.compile(r"bytes=([0-9]+)-([0-9]*)")


def _handle_store(state, request):
    parts = request["path"][len(PLAIN_PREFIX):].split("/")
    if len(parts) != 2 or not all(store.is_plain_name(p) for p in parts):
        return empty(404, "not a store path")
    # Under the lock up to the reply: a blob's file opens before a write
    # could replace it.
    with state.lock:
        space = state.spaces.get(parts[0])
        rel = "data/" + parts[1]
        data = space.files.get(rel) if space is not None and rel in space.held else None
        if data is None:
            return empty(404, "not in the store")
        total = len(data)
        range_text = request["headers"].get("Range")
        if range_text is None:
            return Reply(200, blobs.part(data), "application/octet-stream")
        m = _RANGE.fullmatch(range_text.strip())
        if not m:
            return Reply(416, headers=[("Content-Range", "bytes */%d" % total)])
        first = int(m.group(1))
        last = int(m.group(2)) if m.group(2) else total - 1
        if first >= total or last < first:
            return Reply(416, headers=[("Content-Range", "bytes */%d" % total)])
        last = min(last, total - 1)
        return Reply(206, blobs.part(data, first, last + 1), "application/octet-stream",
                     [("Content-Range", "bytes %d-%d/%d" % (first, last, total))])
