"""The KMPv3 command protocol over the double's Space store.

A command URL below the base path reads
<base>/<command>/<path segments>/<name>~<value>/.../pv~2/ts~<s>/auth~<code>:
"auth" is the Base64url (no padding) SHA-256 over the decoded text between
the base path's "/" and "/auth~" followed by the Space key (for "getlog" the
keys of all its Spaces in request order). A reply is a JSON envelope, "\\n",
the trailer (Base64url SHA-256 of the JSON text followed by the keys of the
Spaces it lists), and for content "\\n\\n" and the content.

The log pages, blobs and public files are the KM2 side's: a Space's message
log is "protolog/<n>.log" plus "last.log" (page n+1, or 0 without numbered
pages), its blobs "data/<name>", its published files
"public/<source>/<name>". A KMPv3 Space is a store Space whose id is the
spid and whose key is the text of the Space URL's password; what only KMPv3
knows (restore id, meta records, snapshots, ...) lives in its `v3` member.
"""

import base64
import hashlib
import json
import os
import sys
import time
import urllib.parse
import xml.etree.ElementTree as ElementTree

import blobs
import records

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "regserver"))

import envelope  # noqa: E402

ERR_MD5 = -2
ERR_FILE_MD5 = -3
ERR_PUT_VERIFY = -6
ERR_SPACE_DOES_NOT_EXIST = -25010
ERR_AUTH = -25012
ERR_BAD_REQUEST = -25014
ERR_NO_BLOB = -25015
ERR_TIME_LAPSE = -25019
FLAG_RESTORE_REQUIRED = 0x200

DEFAULT_PAGE_SIZE = 8388608
DEFAULT_GETLOG_LIMIT = 1024 * 1024
DEFAULT_SKEW = 300
# The disk quota a Space's depot has until a test sets other statistics: a
# server always reports a quota for its Spaces, and this one leaves room.
DEFAULT_DISK_LIMIT = 10 * 1024 * 1024 * 1024
META_IN_GETLOG = (1, 2, 3)

# Path segments and arguments of each command, in order; "?" optional, "+"
# one or more. "getlog" repeats its Space group.
COMMANDS = {
    "putlog": (1, ["spid", "rid", "dlen", "bmd5"]),
    "getlog": (1, None),
    "lenblob": (1, ["spid", "rid"]),
    "putblob": (1, ["spid", "rid", "boff", "dlen", "bmd5", "fmd5?"]),
    "getblob": (1, ["spid", "rid", "boff", "dlen"]),
    "delblob": (0, ["spid", "rid", "bid+"]),
    "lenpub": (2, ["spid", "rid"]),
    "putpub": (2, ["spid", "rid", "k?", "boff", "dlen", "bmd5", "expi?", "u_p?", "fmd5?"]),
    "setpub": (2, ["spid", "rid", "expi?", "u_p?"]),
    "puburl": (2, ["spid", "rid", "expi?", "u_p?"]),
    "delpub": (2, ["spid", "rid"]),
    "addmeta": (1, ["spid", "rid", "mtyp", "dlen", "bmd5"]),
    "putmeta": (1, ["spid", "rid", "mtyp", "dlen", "bmd5"]),
    "newmeta": (1, ["spid", "rid", "mtyp", "dlen", "bmd5"]),
    "getmeta": ("gid?", ["spid", "rid", "mtyp", "mid?", "mlim?"]),
    "delmeta": ("gid?", ["spid", "rid"]),
    "optmeta": (0, ["spid", "mtyp", "mq?", "mage?", "usr?"]),
    "listsnap": (0, ["spid", "rid"]),
    "newsnap": (0, ["spid", "rid"]),
    "restsnap": (0, ["spid", "rid", "snid", "usr?"]),
    "modisnap": (0, ["spid", "rid", "snq?", "snfreq?", "snmage?", "usr?"]),
    "delsnap": (0, ["spid", "rid", "snid", "usr?"]),
    "initclup": (0, ["spid", "rid"]),
    "compclup": (0, ["spid", "rid", "dlen", "bmd5", "usr"]),
    "listchng": (0, ["spid", "rid"]),
    "delspace": (0, ["spid", "rid", "usr?"]),
}
# Commands whose body is an upload.
UPLOADS = {"putlog", "putblob", "putpub", "addmeta", "putmeta", "newmeta", "compclup"}
FAULT_ACTIONS = ("status", "redirect", "delay", "stall", "drop", "pib", "putverify", "wrongauth", "trailer",
                 "exception", "flags", "restore", "loc", "badmd5", "emptylist", "objects", "hold",
                 "content", "uploadlength", "wait")


class V3Space:
    """What a KMPv3 Space holds beyond the KM2 store."""

    def __init__(self, rid):
        self.rid = rid
        self.complete = set()         # blob and public paths uploaded whole
        self.partial = set()          # ... and those whose upload is under way
        self.pub_meta = {}            # public path -> list of {"k","expi","u_p"} per chunk
        self.short_paths = {}         # short link path -> public path it stands for
        self.meta = {}                # gid -> record
        self.mmod = 0
        self.next_mid = 1
        self.meta_options = {}        # mtyp -> {"mq": bool, "mage": int}
        self.snapshots = []
        self.next_snid = 1
        self.snap_settings = {}
        self.cleanup = None
        self.cleanup_data = []
        self.changes = []
        # None: the server's own figures (default_statistics); otherwise
        # what the control route set, reported as it is.
        self.statistics = None


class V3Settings:
    def __init__(self):
        self.clock_offset = 0
        self.skew = DEFAULT_SKEW
        self.page_size = DEFAULT_PAGE_SIZE
        self.getlog_limit = DEFAULT_GETLOG_LIMIT
        self.host = {}
        self.faults = []
        self.next_fault = 1
        self.second_port = 0


def settings(state):
    if getattr(state, "v3", None) is None:
        state.v3 = V3Settings()
    return state.v3


def now(state):
    return int(time.time()) + settings(state).clock_offset


def version_tuple(text):
    parts = []
    for piece in str(text).split("."):
        digits = "".join(c for c in piece if c.isdigit())
        parts.append(int(digits) if digits else 0)
    return tuple((parts + [0, 0, 0])[:3])


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def signature(text, key_bytes):
    return b64url(hashlib.sha256(text + key_bytes).digest())


# Requests -------------------------------------------------------------------

class BadRequest(Exception):
    pass


class Command:
    """A parsed command URL: name, path segments, arguments in order, and the
    signed text."""

    def __init__(self, name, segments, args, signed_text, auth):
        self.name = name
        self.segments = segments
        self.args = args
        self.signed_text = signed_text
        self.auth = auth

    def arg(self, name, default=None):
        for key, value in self.args:
            if key == name:
                return value
        return default

    def all(self, name):
        return [v for k, v in self.args if k == name]

    def spids(self):
        return self.all("spid")


def claims(state, path):
    """Whether a path is a KMPv3 command below the base path."""
    with state.lock:
        base = state.base.rstrip("/")
    if not path.startswith(base + "/"):
        return False
    return path[len(base) + 1:].split("/", 1)[0] in COMMANDS


def parse(state, path):
    with state.lock:
        base = state.base.rstrip("/")
    rest = path[len(base) + 1:]
    at = rest.rfind("/auth~")
    if at < 0:
        raise BadRequest("no auth argument")
    signed_text, auth = rest[:at], rest[at + 6:]
    if "/" in auth:
        raise BadRequest("auth is not the last argument")
    pieces = [p for p in signed_text.split("/") if p]
    name = pieces[0]
    count, spec = COMMANDS[name]
    rest_pieces = pieces[1:]
    if count == "gid?":
        count = 1 if rest_pieces and "~" not in rest_pieces[0] else 0
    if len(rest_pieces) < count:
        raise BadRequest("%s takes %d path segments" % (name, count))
    segments, arg_pieces = rest_pieces[:count], rest_pieces[count:]
    args = []
    for piece in arg_pieces:
        key, tilde, value = piece.partition("~")
        if not tilde:
            raise BadRequest("argument %r has no '~'" % piece)
        args.append((key, value))
    names = [k for k, _ in args]
    tail = []
    while names and names[-1] in ("ts", "pv") and names[-1] not in tail:
        tail.insert(0, names.pop())
    if tail == ["ts", "pv"]:
        raise BadRequest("pv comes before ts")
    if not _order_ok(name, names, spec):
        raise BadRequest("arguments of %s out of order or missing: %s" % (name, ",".join(names)))
    return Command(name, segments, args, signed_text.encode("utf-8"), auth)


def _order_ok(name, names, spec):
    if name == "getlog":
        i = 0
        groups = 0
        while i < len(names):
            if names[i:i + 3] != ["spid", "rid", "lpos"]:
                return False
            i += 3
            if i < len(names) and names[i] == "mmod":
                i += 1
            groups += 1
        return groups > 0
    i = 0
    for item in spec:
        base = item.rstrip("?+")
        if item.endswith("+"):
            if i >= len(names) or names[i] != base:
                return False
            while i < len(names) and names[i] == base:
                i += 1
        elif i < len(names) and names[i] == base:
            i += 1
        elif not item.endswith("?"):
            return False
    return i == len(names)


# Replies --------------------------------------------------------------------

class Reply:
    def __init__(self, status, body, content_type, headers=None, err=0):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = list(headers or [])
        self.err = err


def exception(state, err, message="", stat=None, with_ts=False):
    value = {"type": "exception", "err": err}
    if message:
        value["msg"] = message
    if stat is not None:
        value["stat"] = stat
    if with_ts:
        value["ts"] = now(state)
    return Reply(200, json.dumps(value, separators=(",", ":")).encode("utf-8"), "application/json", err=err)


def spaces_reply(state, command, objects, keys, content=None, fault=None, extra=None, content_format="json"):
    """The signed envelope listing `objects`; `keys` are the key bytes of the
    Spaces whose objects carry no -25010."""
    cont = "%s/%s" % (command.name, content_format) if content is not None else command.name
    value = {"type": "spaces", "cont": cont, "auth": command.auth}
    if content is not None:
        # The trailer signs the envelope only: the content part is bound to
        # it by its length and MD5.
        value["dlen"] = len(content)
        value["bmd5"] = hashlib.md5(content).hexdigest()
    if extra:
        value.update(extra)
    value["slist"] = objects
    if fault is not None and fault.action == "wrongauth":
        value["auth"] = command.auth[:-1] + ("A" if command.auth[-1:] != "A" else "B")
    text = json.dumps(value, separators=(",", ":")).encode("utf-8")
    trailer = signature(text, b"".join(keys)).encode("ascii")
    if fault is not None and fault.action == "trailer":
        trailer = b"" if fault.params.get("mode", "missing") == "missing" else signature(text, b"wrong").encode()
    body = text + (b"\n" + trailer if trailer else b"")
    if content is not None:
        if fault is not None and fault.action == "content":
            content = _damage_content(content, fault.params.get("mode", "flip"))
        body += b"\n\n" + content
    err = next((o.get("err", 0) for o in objects if o.get("err")), 0)
    return Reply(200, body, "application/json", err=err)


def _damage_content(content, mode):
    """The content part changed after the envelope was signed: "flip" turns
    the bits of its last byte, "extra" appends a byte, "short" drops the
    last one."""
    if mode == "extra":
        return content + b" "
    if mode == "short":
        return content[:-1]
    if not content:
        return content
    return content[:-1] + bytes([content[-1] ^ 0xFF])


def json_content(state, data):
    return json.dumps(data, separators=(",", ":")).encode("utf-8")


def content_type_for(state):
    """JSON content comes without the JSON content type from hosts older
    than 3.7.0."""
    with state.lock:
        return "application/json" if version_tuple(state.version) >= (3, 7, 0) else "text/plain"


# Log pages ------------------------------------------------------------------

def _pages(space, log):
    """(numbered pages, page number of last.log). Pages are numbered without
    gaps from 0 or 1; probing them keeps a Space with many blobs cheap."""
    numbered = []
    page = 0
    while True:
        if "%s/%d.log" % (log, page) in space.files:
            numbered.append(page)
        elif numbered or page >= 1:
            break
        page += 1
    return numbered, (numbered[-1] + 1 if numbered else 0)


def _page_data(space, log, page):
    numbered, last = _pages(space, log)
    if page in numbered:
        return space.files["%s/%d.log" % (log, page)]
    if page == last:
        return space.files.get(log + "/last.log", b"")
    return None


def log_end(space, log):
    numbered, last = _pages(space, log)
    return "%d_%d" % (last, len(space.files.get(log + "/last.log", b"")))


def append_record(state, space, log, record):
    numbered, last = _pages(space, log)
    current = space.files.get(log + "/last.log", b"")
    if current and len(current) + len(record) > settings(state).page_size:
        space.files["%s/%d.log" % (log, last)] = bytes(current)
        last += 1
        current = b""
    # Appended in place: copying a page of megabytes for every record would
    # make the double, not the agent, the bottleneck of a long upload run.
    if not isinstance(current, bytearray):
        current = bytearray(current)
        space.files[log + "/last.log"] = current
    current += record
    return "%d_%d" % (last, len(current))


def read_log(state, space, log, position):
    """(data, next position) of whole records after a position, from one page."""
    try:
        page, offset = (int(x) for x in position.split(":")[0].split("_"))
    except ValueError:
        raise BadRequest("lpos %r" % position)
    data = _page_data(space, log, page)
    if data is None:
        return b"", position
    if offset >= len(data) and _page_data(space, log, page + 1) is not None \
            and _pages(space, log)[1] >= page + 1 and offset == len(data):
        page, offset, data = page + 1, 0, _page_data(space, log, page + 1)
    limit = settings(state).getlog_limit
    end = offset
    while end < len(data):
        record, _ = records.parse_record(data, end)
        length = record["length"] if record else len(data) - end
        if end > offset and end + length - offset > limit:
            break
        end += length
    return data[offset:end], "%d_%d" % (page, end)


# Handling -------------------------------------------------------------------

def _space_object(space_id, err=None, **values):
    value = {"spid": int(space_id)}
    if err:
        value["err"] = err
    value.update(values)
    return value


def _meta_records(space, kinds=None):
    return [dict(r) for r in sorted(space.v3.meta.values(), key=lambda r: r["mid"])
            if kinds is None or r["mtyp"] in kinds]


def _raise_mmod(space):
    space.v3.mmod += 1


def handle(state, method, command, body, declared_length, fault, port):
    """The Reply of a parsed, signature-checked command; the caller holds no
    lock."""
    with state.lock:
        if command.name == "getlog":
            return _getlog(state, command, fault)
        spid = command.arg("spid")
        space = state.spaces.get(spid)
        key = space.key.encode("utf-8") if space is not None else b""
        if space is None or space.deleted or getattr(space, "v3", None) is None:
            return spaces_reply(state, command, [_space_object(spid, ERR_SPACE_DOES_NOT_EXIST)], [])
        if fault is not None and fault.action == "loc" and command.name == "getblob":
            # The bytes come from the plain store path of the KM2 side.
            space.held.add("data/" + command.segments[0])
            obj = _space_object(spid, loc="http://127.0.0.1:%d/plain/%s/%s" % (port, space.id, command.segments[0]))
            return spaces_reply(state, command, [obj], [key])
        handler = globals()["_cmd_" + command.name]
        result = handler(state, space, command, body, declared_length, port)
        obj, content = result if isinstance(result, tuple) else (result, None)
        if isinstance(obj, Reply):
            return obj
        obj = _space_object(spid, **obj)
        if fault is not None and fault.action == "flags":
            obj["stat"] = int(fault.params.get("stat", 0x10))
            obj["err"] = int(fault.params.get("err", -25016))
        if fault is not None and fault.action == "restore":
            obj["stat"] = FLAG_RESTORE_REQUIRED
            obj["rid"] = int(fault.params.get("rid", space.v3.rid + 1))
            obj["rpos"] = fault.params.get("rpos", "0_0")
        if fault is not None and fault.action == "emptylist" and content is not None:
            content = []
        if content is not None:
            content = json_content(state, content)
        extra = None
        if fault is not None and fault.action == "uploadlength" and content is None and command.name in UPLOADS:
            # A server may state the length and MD5 of the body it took;
            # no content part follows.
            extra = {"dlen": len(body), "bmd5": hashlib.md5(body).hexdigest()}
        reply = spaces_reply(state, command, [obj], [] if obj.get("err") == ERR_SPACE_DOES_NOT_EXIST else [key],
                             content, fault, extra)
        if content is not None:
            reply.content_type = content_type_for(state)
        return reply


def _check_upload(body, declared_length, command):
    """None when the body arrived whole and matches "dlen" and "bmd5", else
    the error object."""
    if len(body) != declared_length:
        return {"err": ERR_BAD_REQUEST, "msg": "body incomplete"}
    if str(len(body)) != command.arg("dlen"):
        return {"err": ERR_BAD_REQUEST, "msg": "dlen differs"}
    if hashlib.md5(body).hexdigest() != (command.arg("bmd5") or "").lower():
        return {"err": ERR_MD5, "msg": "chunk MD5 differs"}
    return None


def _cmd_putlog(state, space, command, body, declared_length, port):
    problem = _check_upload(body, declared_length, command)
    if problem:
        return problem
    record, reason = records.parse_record(body, 0)
    if record is None or record["length"] != len(body):
        return {"err": ERR_BAD_REQUEST, "msg": "not one log record: %s" % reason}
    log = command.segments[0]
    if log not in ("protolog", "snapshot"):
        return {"err": ERR_BAD_REQUEST, "msg": "no such log"}
    return {"npos": append_record(state, space, log, body)}


def _getlog(state, command, fault):
    log = command.segments[0]
    if log not in ("protolog", "snapshot"):
        return exception(state, ERR_BAD_REQUEST, "no such log")
    args = command.args
    groups = []
    i = 0
    while i < len(args) and args[i][0] == "spid":
        group = {"spid": args[i][1], "rid": args[i + 1][1], "lpos": args[i + 2][1], "mmod": None}
        i += 3
        if i < len(args) and args[i][0] == "mmod":
            group["mmod"] = args[i][1]
            i += 1
        groups.append(group)
    objects, keys, data = [], [], []
    for group in groups:
        space = state.spaces.get(group["spid"])
        if space is None or space.deleted or getattr(space, "v3", None) is None:
            objects.append(_space_object(group["spid"], ERR_SPACE_DOES_NOT_EXIST))
            continue
        chunk, npos = read_log(state, space, log, group["lpos"])
        obj = _space_object(group["spid"], rlen=len(chunk), npos=npos, mmod=space.v3.mmod)
        if group["mmod"] is None or group["mmod"] != str(space.v3.mmod):
            obj["meta"] = _meta_records(space, META_IN_GETLOG)
        if fault is not None and fault.action == "objects":
            chunk = _edit_object(obj, chunk, fault.params.get("edits", {}).get(str(group["spid"])))
        objects.append(obj)
        keys.append(space.key.encode("utf-8"))
        data.append(chunk)
    return spaces_reply(state, command, objects, keys, b"".join(data), fault, content_format="data")


def _edit_object(obj, chunk, edit):
    """The data of a getlog object after a test's edit: "data" (Base64)
    replaces its bytes, "err" adds an error, "rlen" and "npos" replace
    those values (null removes them)."""
    if not edit:
        return chunk
    if "data" in edit:
        chunk = base64.b64decode(edit["data"])
    if "err" in edit:
        obj["err"] = int(edit["err"])
    for name in ("rlen", "npos"):
        if name in edit:
            if edit[name] is None:
                obj.pop(name, None)
            else:
                obj[name] = edit[name]
    return chunk


def _blob_put(state, space, command, body, declared_length, rel):
    problem = _check_upload(body, declared_length, command)
    if problem:
        return problem
    held = space.files.get(rel)
    offset = int(command.arg("boff"))
    # A chunk at the end is appended to the blob's file; an upload from
    # offset 0 starts a new file (see blobs).
    if offset == 0:
        held = state.blobs.new_blob()
    elif held is None or offset != len(held):
        return {"err": ERR_BAD_REQUEST, "msg": "boff %d, held %d" % (offset, len(held) if held is not None else 0)}
    held.append(body)
    space.v3.complete.discard(rel)
    space.v3.partial.add(rel)
    space.files[rel] = held
    fmd5 = command.arg("fmd5")
    if fmd5 is not None:
        if held.md5() != fmd5.lower():
            del space.files[rel]
            space.v3.partial.discard(rel)
            return {"err": ERR_FILE_MD5, "msg": "file MD5 differs"}
        # Durable before a saved state calls it whole.
        held.sync()
        space.v3.partial.discard(rel)
        space.v3.complete.add(rel)
    return {}


def _held(space, rel):
    if rel not in space.files:
        return 0
    return len(space.files[rel])


def _cmd_lenblob(state, space, command, body, declared_length, port):
    return {"flen": _held(space, "data/" + command.segments[0])}


def _cmd_putblob(state, space, command, body, declared_length, port):
    return _blob_put(state, space, command, body, declared_length, "data/" + command.segments[0])


def _cmd_getblob(state, space, command, body, declared_length, port):
    rel = "data/" + command.segments[0]
    data = space.files.get(rel)
    if data is None or rel in space.v3.partial:
        return {"err": ERR_NO_BLOB, "msg": "no such blob"}
    offset = int(command.arg("boff"))
    length = int(command.arg("dlen"))
    part = blobs.part(data, offset, offset + length) if length > 0 else blobs.part(data, offset)
    headers = [("P1Length", str(len(data)))]
    if offset > 0 or len(part) < len(data):
        last = offset + len(part) - 1
        headers.append(("Content-Range", "bytes %d-%d/%d" % (offset, max(last, offset), len(data))))
    return Reply(200, part, "application/octet-stream", headers)


def _cmd_delblob(state, space, command, body, declared_length, port):
    for bid in command.all("bid"):
        space.files.pop("data/" + bid, None)
        space.v3.complete.discard("data/" + bid)
        space.v3.partial.discard("data/" + bid)
        space.held.discard("data/" + bid)
    return {}


def _pub_rel(command):
    return "public/%s/%s" % (command.segments[0], command.segments[1])


def _cmd_lenpub(state, space, command, body, declared_length, port):
    return {"flen": _held(space, _pub_rel(command))}


def _decode_up(text):
    if text is None:
        return None
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)).decode("utf-8")
    except ValueError:
        return None


def _cmd_putpub(state, space, command, body, declared_length, port):
    rel = _pub_rel(command)
    if command.arg("boff") == "0":
        space.v3.pub_meta[rel] = []
    result = _blob_put(state, space, command, body, declared_length, rel)
    if not result.get("err"):
        space.v3.pub_meta.setdefault(rel, []).append(
            {"boff": int(command.arg("boff")), "k": command.arg("k"), "expi": command.arg("expi"),
             "u_p": _decode_up(command.arg("u_p"))})
    return result


def _cmd_setpub(state, space, command, body, declared_length, port):
    rel = _pub_rel(command)
    space.v3.pub_meta.setdefault(rel, []).append({"set": True, "expi": command.arg("expi"),
                                                  "u_p": _decode_up(command.arg("u_p"))})
    return {}


def _cmd_puburl(state, space, command, body, declared_length, port):
    # The answer is a short link path, not a whole URL: the client puts it
    # below its own "public" path. The same file always gets the same path.
    rel = _pub_rel(command)
    short = "s" + b64url(hashlib.sha256(("%s/%s" % (space.id, rel)).encode("utf-8")).digest())[:10]
    space.v3.short_paths[short] = rel
    return {"url": short}


def _cmd_delpub(state, space, command, body, declared_length, port):
    rel = _pub_rel(command)
    space.files.pop(rel, None)
    space.v3.pub_meta.pop(rel, None)
    for short in [k for k, v in space.v3.short_paths.items() if v == rel]:
        del space.v3.short_paths[short]
    space.v3.complete.discard(rel)
    space.v3.partial.discard(rel)
    return {}


def _write_meta(state, space, command, body, declared_length, mode):
    problem = _check_upload(body, declared_length, command)
    if problem:
        return problem
    gid = command.segments[0]
    if mode == "new" and gid in space.v3.meta:
        return {"err": ERR_BAD_REQUEST, "msg": "meta record exists"}
    stamp = now(state) * 1000
    old = space.v3.meta.get(gid)
    record = {"mid": space.v3.next_mid, "gid": gid, "mtyp": int(command.arg("mtyp")),
              "data": base64.b64encode(body).decode("ascii"),
              "ctim": old["ctim"] if old and mode != "add" else stamp, "mtim": stamp}
    space.v3.next_mid += 1
    space.v3.meta[gid] = record
    _raise_mmod(space)
    return {}, [dict(record)]


def _cmd_addmeta(state, space, command, body, declared_length, port):
    return _write_meta(state, space, command, body, declared_length, "add")


def _cmd_putmeta(state, space, command, body, declared_length, port):
    return _write_meta(state, space, command, body, declared_length, "put")


def _cmd_newmeta(state, space, command, body, declared_length, port):
    return _write_meta(state, space, command, body, declared_length, "new")


def _cmd_getmeta(state, space, command, body, declared_length, port):
    if command.segments:
        record = space.v3.meta.get(command.segments[0])
        return {}, [dict(record)] if record else []
    kind = int(command.arg("mtyp"))
    found = _meta_records(space, (kind,))
    if command.arg("mid") is not None:
        found = [r for r in found if r["mid"] > int(command.arg("mid"))]
    if command.arg("mlim") is not None:
        found = found[:int(command.arg("mlim"))]
    return {}, found


def _cmd_delmeta(state, space, command, body, declared_length, port):
    if command.segments:
        space.v3.meta.pop(command.segments[0], None)
    _raise_mmod(space)
    return {}


def _cmd_optmeta(state, space, command, body, declared_length, port):
    kind = int(command.arg("mtyp"))
    options = space.v3.meta_options.setdefault(kind, {"mq": False, "mage": 0})
    given = False
    if command.arg("mq") is not None:
        options["mq"] = command.arg("mq") == "1"
        given = True
    if command.arg("mage") is not None:
        options["mage"] = int(command.arg("mage"))
        given = True
    if given:
        return {}
    return {}, dict(options)


def _cmd_listsnap(state, space, command, body, declared_length, port):
    return {}, [dict(s) for s in space.v3.snapshots]


def _cmd_newsnap(state, space, command, body, declared_length, port):
    stamp = now(state) * 1000
    snapshot = {"snid": space.v3.next_snid, "ctim": stamp, "mtim": stamp, "logp": log_end(space, "protolog"),
                "slogp": log_end(space, "snapshot"), "flag": 0, "dels": 0}
    space.v3.next_snid += 1
    space.v3.snapshots.append(snapshot)
    return {}, [dict(snapshot)]


def _snapshot(space, command):
    snid = int(command.arg("snid"))
    for snapshot in space.v3.snapshots:
        if snapshot["snid"] == snid:
            return snapshot
    return None


def _cmd_restsnap(state, space, command, body, declared_length, port):
    snapshot = _snapshot(space, command)
    if snapshot is None:
        return {"err": ERR_BAD_REQUEST, "msg": "no such snapshot"}
    snapshot["restored"] = command.arg("usr", "")
    return {}


def _cmd_modisnap(state, space, command, body, declared_length, port):
    for name in ("snq", "snfreq", "snmage"):
        if command.arg(name) is not None:
            space.v3.snap_settings[name] = int(command.arg(name))
    return {}


def _cmd_delsnap(state, space, command, body, declared_length, port):
    snapshot = _snapshot(space, command)
    if snapshot is not None:
        space.v3.snapshots.remove(snapshot)
    return {}


def _cmd_initclup(state, space, command, body, declared_length, port):
    space.v3.cleanup = {"logp": log_end(space, "protolog"), "slogp": log_end(space, "snapshot")}
    return {}, dict(space.v3.cleanup)


def _cmd_compclup(state, space, command, body, declared_length, port):
    problem = _check_upload(body, declared_length, command)
    if problem:
        return problem
    space.v3.cleanup_data.append({"usr": command.arg("usr"), "data": base64.b64encode(body).decode("ascii")})
    return {}, {}


def _cmd_listchng(state, space, command, body, declared_length, port):
    return {}, [dict(c) for c in space.v3.changes]


def _cmd_delspace(state, space, command, body, declared_length, port):
    space.deleted = True
    return {}


# The plain statistics request -------------------------------------------------

HOST_ELEMENTS = ("sver", "pfreq", "sfact", "sshot", "rnmad", "slmag", "scp", "spub", "snq", "pcac", "pubpre")
SPACE_ELEMENTS = ("sstat", "sowner", "downer", "demail", "dregserver", "screated", "dtrafl", "dtrafu", "ddiscl",
                  "ddiscu", "straf", "sdisc", "snid", "snfreq", "snmage", "clupphase", "cluptime", "cluplogp",
                  "clupslogp", "chid")


def is_statistics(body):
    return body.lstrip().startswith(b"<?xml") and b"GetSpaceStatistik" in body


def statistics(state, body):
    """The reply document of "GetSpaceStatistik": the host values and one
    node per listed spid."""
    try:
        request = envelope.parse_request(body)
    except envelope.EnvelopeError as e:
        return envelope.exception_reply(e.code, 0, str(e))
    if request.command != "GetSpaceStatistik":
        return envelope.exception_reply(-30001, 0, "unknown command")
    wanted = [s.strip() for s in (request.text("list") or "").split(",") if s.strip()]
    return envelope.raw_reply(statistics_markup(state, wanted))


def statistics_markup(state, wanted):
    """The "host" and "spacelist" elements of a statistics reply for the
    listed spids (also the hosting service's "getSpaceStatistic")."""
    with state.lock:
        host = dict(settings(state).host)
        host.setdefault("sver", state.version)
        markup = ["<host>"]
        for name in HOST_ELEMENTS:
            if name in host:
                value = host[name]
                markup.append(envelope.data_tag(name, _text(value)))
        markup.append("</host><spacelist>")
        for spid in wanted:
            space = state.spaces.get(spid)
            if space is None or getattr(space, "v3", None) is None:
                continue
            values = space.v3.statistics
            if values is None:
                values = default_statistics(space)
            markup.append("<space>" + envelope.data_tag("sid", spid))
            for name in SPACE_ELEMENTS:
                if name in values:
                    markup.append(envelope.data_tag(name, _text(values[name])))
            markup.append("<meta>")
            for kind, options in sorted(values.get("meta", {}).items()):
                markup.append("<m>" + envelope.elements([("val", int(kind))] + [
                    (k, int(options[k])) for k in ("mid", "mage", "mq") if k in options]) + "</m>")
            markup.append("</meta></space>")
        markup.append("</spacelist>")
    return "".join(markup)


def default_statistics(space):
    """What the server reports of a Space no test has set figures for: the
    depot's quota and the bytes the Space holds."""
    return {"ddiscl": DEFAULT_DISK_LIMIT, "ddiscu": sum(len(data) for data in space.files.values())}


def _text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def parse_statistics_reply(document):
    """For tests: the root element of a statistics reply."""
    return ElementTree.fromstring(document)


def new_space(state):
    """A KMPv3 Space made by "newspace" (--kmpv3-spaces): the next numeric
    spid, a random key."""
    with state.lock:
        numbers = [int(i) for i in state.spaces if str(i).isdigit()]
        spid = str(max(numbers + [1000]) + 1)
        space = state.add_space(spid, os.urandom(16).hex(), any_key=True)
        space.v3 = V3Space(0)
        return space


# Control --------------------------------------------------------------------

def control(state, route, args):
    """The JSON answer of a KMPv3 control route (below "kmpv3/")."""
    v3 = settings(state)
    with state.lock:
        if route == "space":
            spid = str(int(args["spid"]))
            space = state.add_space(spid, str(args["key"]), any_key=True)
            space.v3 = V3Space(int(args.get("rid", 0)))
            return {"spid": int(spid), "url": "kmp://%s:%s@127.0.0.1:%d%s" % (
                spid, urllib.parse.quote(space.key, safe=""), state.port, state.base)}
        if route == "settings":
            for name in ("clockOffset", "skew", "pageSize", "getlogLimit"):
                if name in args:
                    attribute = {"clockOffset": "clock_offset", "skew": "skew", "pageSize": "page_size",
                                 "getlogLimit": "getlog_limit"}[name]
                    setattr(v3, attribute, int(args[name]))
            if "host" in args:
                v3.host = dict(args["host"])
            return {"now": now(state), "clockOffset": v3.clock_offset, "skew": v3.skew}
        if route in ("statistics", "changes", "rid", "nextmid"):
            space = state.spaces[str(int(args["spid"]))]
            if route == "statistics":
                # null: back to the server's own figures.
                values = args["values"]
                space.v3.statistics = None if values is None else dict(values)
            elif route == "changes":
                space.v3.changes = list(args["changes"])
            elif route == "nextmid":
                space.v3.next_mid = int(args["mid"])
            else:
                space.v3.rid = int(args["rid"])
            return {}
        if route == "fault":
            if args.get("action") not in FAULT_ACTIONS:
                raise ValueError("unknown KMPv3 fault action %r" % args.get("action"))
            fault = V3Fault(v3.next_fault, args)
            v3.next_fault += 1
            v3.faults.append(fault)
            return {"id": fault.number}
        if route == "faults/clear":
            v3.faults = []
            return {}
        if route == "state":
            return describe(state)
    raise ValueError("unknown KMPv3 control route %r" % route)


class V3Fault:
    def __init__(self, number, params):
        self.number = number
        self.params = dict(params)
        self.command = params.get("command", "*")
        self.action = params["action"]
        self.count = int(params.get("count", 1))
        # Matching requests that pass unharmed before the fault applies.
        self.skip = int(params.get("skip", 0))
        # 1: every matching request after the skipped ones; n: one in n (the
        # first, then every n-th after it), so that faults spread over a run
        # and strike even a short one.
        self.every = max(1, int(params.get("every", 1)))
        self.seen = 0

    def matches(self, command_name):
        return self.count > 0 and self.command in ("*", command_name)


def take_fault(state, command_name):
    with state.lock:
        for fault in settings(state).faults:
            if fault.matches(command_name):
                if fault.skip > 0:
                    fault.skip -= 1
                    continue
                fault.seen += 1
                if (fault.seen - 1) % fault.every != 0:
                    continue
                fault.count -= 1
                return fault
    return None


def describe(state):
    """Every KMPv3 Space with its logs, blobs, public files, meta records and
    snapshots."""
    out = {}
    for sid, space in state.spaces.items():
        v3 = getattr(space, "v3", None)
        if v3 is None:
            continue
        logs = {}
        for log in ("protolog", "snapshot"):
            numbered, last = _pages(space, log)
            entries = []
            for page in numbered + [last]:
                data = _page_data(space, log, page) or b""
                for piece in records.scan(data):
                    if piece["kind"] == "record":
                        entries.append({"page": page, "offset": piece["offset"],
                                        "id": piece["id"].rstrip(b"\0").decode("latin-1"),
                                        "length": piece["length"], "md5": hashlib.md5(piece["data"]).hexdigest()})
            logs[log] = entries
        held = {p[5:]: {"size": len(d), "md5": blobs.md5_of(d), "complete": p not in v3.partial}
                for p, d in space.files.items() if p.startswith("data/")}
        public = {p: {"size": len(d), "complete": p in v3.complete, "chunks": v3.pub_meta.get(p, [])}
                  for p, d in space.files.items() if p.startswith("public/")}
        out[sid] = {"key": space.key, "rid": v3.rid, "deleted": space.deleted, "mmod": v3.mmod, "logs": logs,
                    "blobs": held, "public": public, "shortPaths": dict(v3.short_paths),
                    "meta": _meta_records(space),
                    "metaOptions": {str(k): v for k, v in v3.meta_options.items()},
                    "snapshots": v3.snapshots, "snapshotSettings": v3.snap_settings,
                    "cleanup": v3.cleanup, "cleanupData": v3.cleanup_data}
    return {"spaces": out, "now": now(state), "cpuSeconds": time.process_time()}
