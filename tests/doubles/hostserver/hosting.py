"""The hosting service of the Host Server double: the registration-server
envelope (the registration-server double's `envelope` and `hvpg` modules)
below the hosting path "/hvas/p1_as/p1a/".

Pages (POST): "serverkey.htm" answers a plain envelope without command with
the service's own `publickey` and `publickey2` (key blocks named after the
server name, under which a client stores them); "service.htm" takes armoured
requests, decrypted with that key pair, and plain envelopes:
- "newspace" (armoured): makes a Space in the store (a KMPv3 Space with
  --kmpv3-spaces) and answers `intresult` 0 and its `spaceurl` (km2),
  encrypted to the key blocks in `enduser`;
- "getSpaceStatistic" (armoured): needs `enduser` with `deviceid` and
  `publickey`; answers `intresult` 0, `servername` and one `space` per item
  of the comma-separated `list`, encrypted to that key;
- "getServerName" (plain): a root holding only `servername`.
Faults by command (control route "hosting/fault": `command`, `action`,
`count`): `tworoots` (a second element beside `servername`), `child`
(`servername` with a child element), `blank` (a name of blanks), `exception`
(`primary`). The journal entries have "protocol" "hosting", "page",
"command", "encrypted" and "request" (the decrypted document).

With a key cache (hostserver.py --key-cache FILE, set_key_cache()) the key
pair of each server name and its exported public blocks are read from that
file when it holds them, else made and written to it: a double started again
with the same file answers with the same key and the same blocks (the same
pin), as a real service keeps its key over restarts.
"""

import json
import os
import sys
import threading
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "regserver"))

import envelope  # noqa: E402
import loopback  # noqa: E402
import peerconstants  # noqa: E402
import kmpv3  # noqa: E402
import hvpg  # noqa: E402
import km2  # noqa: E402
import state as regstate  # noqa: E402

PATH = "/hvas/p1_as/p1a/"
PAGES = ("serverkey.htm", "service.htm")
CORRUPTED = -30003
ACCESS_DENIED = -30000

_lock = threading.Lock()
_keys = {}
# The file that keeps the key pairs between runs; None keeps them in memory.
_key_cache = None


def set_key_cache(path):
    global _key_cache
    with _lock:
        _key_cache = path


def claims(path):
    return path.startswith(PATH) and path[len(PATH):] in PAGES


def _hosting(state):
    with state.lock:
        if not hasattr(state, "hosting"):
            state.hosting = {"name": "HostOne", "faults": []}
        return state.hosting


def reset(state):
    with state.lock:
        state.hosting = {"name": "HostOne", "faults": []}


def _read_cache():
    if not _key_cache or not os.path.exists(_key_cache):
        return {}
    try:
        with open(_key_cache, encoding="ascii") as source:
            cached = json.load(source)
    except ValueError:
        return {}
    return cached if isinstance(cached, dict) else {}


def _cached(name):
    """The pair and public blocks the cache keeps for the name, or None.
    Called with _lock held."""
    entry = _read_cache().get(name)
    if not isinstance(entry, dict) or not all(
            isinstance(entry.get(k), str) for k in ("first", "second", "publickey", "publickey2")):
        return None
    pass_phrase = peerconstants.key_pass_phrase()
    try:
        pair = hvpg.KeyPair(hvpg.import_block(entry["first"], pass_phrase),
                            hvpg.import_block(entry["second"], pass_phrase))
    except hvpg.HvpgError:
        return None
    return pair, (entry["publickey"], entry["publickey2"])


def _make(name):
    """A new pair for the name, with its public blocks, kept in the cache
    when there is one. Called with _lock held."""
    pair = hvpg.KeyPair(hvpg.generate_dh("1#", name), hvpg.generate_rsa("2#", name, 1024))
    blocks = (hvpg.export_public(pair.first).decode("ascii"), hvpg.export_public(pair.second).decode("ascii"))
    if _key_cache:
        cached = _read_cache()
        pass_phrase = peerconstants.key_pass_phrase()
        cached[name] = {"first": hvpg.export_private(pair.first, pass_phrase).decode("ascii"),
                        "second": hvpg.export_private(pair.second, pass_phrase).decode("ascii"),
                        "publickey": blocks[0], "publickey2": blocks[1]}
        loopback.write_state_file(_key_cache, json.dumps(cached, indent=1, sort_keys=True).encode("ascii"))
    return pair, blocks


def _pair_and_blocks(state):
    name = _hosting(state)["name"]
    with _lock:
        if name not in _keys:
            _keys[name] = _cached(name) or _make(name)
        return _keys[name]


def key_pair(state):
    """The service's key pair, its blocks named after the server name (the
    name a client stores them under), made on first use (or read from the
    key cache); small keys: tests only."""
    return _pair_and_blocks(state)[0]


def public_blocks(state):
    """The exported public blocks, made once per name (kept in the key
    cache with the pair): the same text every time."""
    return _pair_and_blocks(state)[1]


def control(state, route, args):
    hosting = _hosting(state)
    if route == "key":
        first, second = public_blocks(state)
        return {"publickey": first, "publickey2": second}
    if route == "settings":
        with state.lock:
            if "name" in args:
                hosting["name"] = str(args["name"])
        return {}
    if route == "fault":
        with state.lock:
            hosting["faults"].append(dict(args, count=int(args.get("count", 1))))
        return {}
    if route == "faults/clear":
        with state.lock:
            hosting["faults"] = []
        return {}
    raise KeyError("unknown hosting route %r" % route)


def _take_fault(state, command):
    hosting = _hosting(state)
    with state.lock:
        for fault in hosting["faults"]:
            if fault.get("command") == command and fault["count"] > 0:
                fault["count"] -= 1
                return fault
    return None


def _reply_key(node):
    blocks = [node.findtext(t) for t in ("publickey", "publickey2")] if node is not None else []
    blocks = [regstate.restore_crlf(b) for b in blocks if b]
    return regstate.pair_from_blocks(*blocks) if blocks else None


def handle(state, page, body):
    """(status, reply bytes) of one request; journalled."""
    entry = state.record({"protocol": "hosting", "page": page, "command": None, "encrypted": False,
                          "request": None, "status": 200})
    document = body
    if body.startswith(b"-----BEGIN "):
        state.update_record(entry, encrypted=True)
        try:
            document = key_pair(state).decrypt(body)
        except hvpg.HvpgError:
            return 200, envelope.exception_reply(CORRUPTED, 0, "cannot decrypt")
    state.update_record(entry, request=document.decode("utf-8", "replace"))
    try:
        request = envelope.parse_request(document)
    except envelope.EnvelopeError as e:
        return 200, envelope.exception_reply(e.code, 0, str(e))
    state.update_record(entry, command=request.command)

    if request.command is None:
        first, second = public_blocks(state)
        return 200, envelope.reply([("publickey", envelope.Armour(first)), ("publickey2", envelope.Armour(second))])

    fault = _take_fault(state, request.command)
    if fault is not None and fault.get("action") == "exception":
        return 200, envelope.exception_reply(int(fault.get("primary", ACCESS_DENIED)), 0, "fault")
    name = _hosting(state)["name"]

    if request.command == "getServerName":
        action = fault.get("action") if fault else None
        if action == "tworoots":
            markup = "<servername>%s</servername><servername>%s</servername>" % (escape(name), escape(name))
        elif action == "child":
            markup = "<servername>%s<part>x</part></servername>" % escape(name)
        elif action == "blank":
            markup = "<servername>   </servername>"
        else:
            markup = "<servername>%s</servername>" % escape(name)
        return 200, envelope.raw_reply(markup)

    enduser = request.root.find("enduser")
    key = _reply_key(enduser)
    if request.command == "newspace":
        if key is None:
            return 200, envelope.exception_reply(ACCESS_DENIED, 0, "no device key")
        # A sandbox's Spaces speak KMPv3 (--kmpv3-spaces), as with "newspace" of kmps.
        space = kmpv3.new_space(state) if state.kmpv3_spaces else state.add_space()
        markup = envelope.int_tag("intresult", 0) + envelope.data_tag("spaceurl", state.space_url(space.id))
        state.update_record(entry, space=space.id)
        return 200, key.encrypt(envelope.raw_reply(markup))

    if request.command == "getSpaceStatistic":
        device = (enduser.findtext("deviceid") or "").strip() if enduser is not None else ""
        if key is None or not device.isdigit():
            return 200, envelope.exception_reply(ACCESS_DENIED, 0, "deviceid and publickey required")
        items = [i for i in (request.root.findtext("space/list") or "").split(",") if i]
        markup = envelope.int_tag("intresult", 0) + envelope.data_tag("servername", name) + "".join(
            "<space><id>%s</id><size>%d</size></space>" % (escape(i), 1000 + n) for n, i in enumerate(items))
        # The host values and the statistics of the KMPv3 Spaces, as the
        # KMPv3 "GetSpaceStatistik" gives them: what the agent reads.
        markup += kmpv3.statistics_markup(state, items)
        return 200, key.encrypt(envelope.raw_reply(markup))

    return 200, envelope.exception_reply(CORRUPTED, 0, "unknown command %s" % request.command)
