"""The state a Host Server double keeps: Spaces with their log pages and
blobs, KM2 sessions, server settings, the fault table and the journal of
requests. Log pages are bytes in memory; each blob's bytes are in a file of
its own (`blobs`). One lock guards all of it; request handlers hold it only
while they read or change the state, never while they wait or send."""

import copy
import fnmatch
import hashlib
import os
import pickle
import random
import threading
import time

import blobs
import loopback

DEFAULT_BASE = "/srv"
DEFAULT_VERSION = "3.5.4"
DEFAULT_KMPS_PASSWORD = "kmps-password"

# Request kinds, and the groups a fault may name instead of one kind.
KINDS = ("login", "putlog", "putblob", "getlog", "getblob", "store", "remove",
         "delete", "rename", "post", "ping", "kmps", "other")
KIND_GROUPS = {
    "any": set(KINDS),
    "put": {"putlog", "putblob"},
    "get": {"getlog", "getblob"},
    "write": {"putlog", "putblob", "remove", "delete", "rename"},
}
FAULT_ACTIONS = ("status", "xml", "drop", "stall", "hold", "html", "redirect")
# What may strike after a write was applied: the reply is lost or late.
AFTER_ACTIONS = ("drop", "stall")


def is_plain_name(name):
    return (isinstance(name, str) and name not in ("", ".", "..")
            and "/" not in name and "\\" not in name and "\0" not in name)


def split_space_path(rel):
    """Checks a path inside a Space ("protolog/3.log", "data/x",
    "public/f/x") and returns its components, or None."""
    parts = rel.split("/")
    if not all(is_plain_name(p) for p in parts):
        return None
    return parts


def is_log_page(parts):
    return len(parts) == 2 and parts[0] in ("protolog", "snapshot")


def is_blob(parts):
    return (len(parts) == 2 and parts[0] == "data") or (len(parts) == 3 and parts[0] == "public")


class Space:
    def __init__(self, space_id, key):
        self.id = space_id
        self.key = key
        self.deleted = False
        self.flags = 0
        self.files = {}      # path inside the Space -> bytes (log pages) or blobs.Blob
        self.held = set()    # blob paths ("data/<name>") held in the store

    def describe(self):
        return {
            "key": self.key,
            "deleted": self.deleted,
            "flags": self.flags,
            "files": {path: {"size": len(data), "md5": blobs.md5_of(data)}
                      for path, data in sorted(self.files.items())},
            "held": sorted(self.held),
        }


class Session:
    def __init__(self, space_id, next_code):
        self.space_id = space_id
        self.next_code = next_code   # bytes; None once spent


class Fault:
    """One entry of the fault table. It strikes on requests of its kind (or
    group), optionally only on paths matching a glob or in one Space. A
    counted fault strikes the next `count` matching requests after skipping
    `skip`; a random one strikes each matching request with `probability`,
    drawn from its own generator seeded with the table's seed and its place
    in the table,
    and at most `max` times."""

    def __init__(self, number, position, params, seed):
        self.number = number
        self.params = dict(params)
        kind = params.get("kind", "any")
        if kind in KIND_GROUPS:
            self.kinds = KIND_GROUPS[kind]
        elif kind in KINDS:
            self.kinds = {kind}
        else:
            raise ValueError("unknown request kind %r" % kind)
        self.action = params.get("action", "status")
        if self.action not in FAULT_ACTIONS:
            raise ValueError("unknown fault action %r" % self.action)
        self.when = params.get("when", "before")
        if self.when not in ("before", "after"):
            raise ValueError("a fault strikes before or after applying")
        if self.when == "after" and self.action not in AFTER_ACTIONS:
            raise ValueError("after a write only a drop or a stall can strike")
        self.path = params.get("path")
        self.space = params.get("space")
        self.skip = int(params.get("skip", 0))
        self.strikes = 0
        if "probability" in params:
            self.probability = float(params["probability"])
            if not 0.0 <= self.probability <= 1.0:
                raise ValueError("a probability lies between 0 and 1")
            if "max" not in params:
                raise ValueError("a random fault needs a maximum")
            self.limit = int(params["max"])
            self.seed = params.get("seed", seed)
            self.random = random.Random("%s:%d" % (self.seed, position))
        else:
            self.probability = None
            self.limit = int(params.get("count", 1))
            self.random = None
        if self.action == "status":
            status = int(params.get("status", 503))
            if not 400 <= status <= 599:
                raise ValueError("a status fault answers 4xx or 5xx")

    def matches(self, request):
        if request["kind"] not in self.kinds:
            return False
        if self.space is not None and request.get("space") != self.space:
            return False
        if self.path is not None and not fnmatch.fnmatchcase(request["path"], self.path):
            return False
        return True

    def decide(self):
        """Called for each matching request: whether the fault strikes it."""
        if self.strikes >= self.limit:
            return False
        if self.skip > 0:
            self.skip -= 1
            return False
        if self.random is not None and self.random.random() >= self.probability:
            return False
        self.strikes += 1
        return True

    def describe(self):
        d = dict(self.params)
        d.update({"id": self.number, "strikes": self.strikes})
        if self.random is not None:
            d["seed"] = self.seed
        return d


class State:
    def __init__(self, blob_folder=None):
        self.lock = threading.RLock()
        # The files of the blobs: a folder of the double's own (beside the
        # state file) or, without one, a temporary folder.
        self.blobs = blobs.BlobFolder(blob_folder)
        # Held requests ("hold" fault) wait here until a release.
        self.holds = loopback.HoldGate(self.lock)
        self.port = 0
        # "newspace" makes KMPv3 Spaces (--kmpv3-spaces).
        self.kmpv3_spaces = False
        self.reset()

    def reset(self):
        with self.lock:
            # A reset lets every held request go on.
            self.holds.release()
            self.base = DEFAULT_BASE
            self.version = DEFAULT_VERSION
            self.kmps_password = DEFAULT_KMPS_PASSWORD
            self.seed = 0
            self.spaces = {}
            self.v3 = None
            self.sessions = {}
            self.faults = []
            self.fault_numbers = 0
            self.journal = []
            # Next codes a test fixed in advance; random ones once they are used up.
            self.next_codes = []

    # Spaces -------------------------------------------------------------

    def add_space(self, space_id=None, key=None, any_key=False):
        """A new Space; a KM2 access key is hexadecimal text, a KMPv3 key
        (`any_key`) the text of the Space URL's password."""
        with self.lock:
            if space_id is None:
                space_id = "sp" + os.urandom(6).hex()
            if key is None:
                key = os.urandom(16).hex()
            if not is_plain_name(space_id) or ":" in space_id or "@" in space_id:
                raise ValueError("a Space id is a plain name without ':' and '@'")
            if not any_key:
                bytes.fromhex(key)
            elif not key:
                raise ValueError("a KMPv3 Space has a key")
            if space_id in self.spaces and not self.spaces[space_id].deleted:
                raise KeyError("Space %s exists" % space_id)
            space = Space(space_id, key)
            self.spaces[space_id] = space
            return space

    def space_url(self, space_id, scheme="km2"):
        with self.lock:
            space = self.spaces[space_id]
            return "%s://%s:%s@127.0.0.1:%d%s" % (scheme, space.id, space.key, self.port, self.base)

    # Sessions -----------------------------------------------------------

    def _next_code(self):
        return self.next_codes.pop(0) if self.next_codes else os.urandom(16)

    def new_session(self, space_id):
        with self.lock:
            session_id = os.urandom(16).hex()
            code = self._next_code()
            self.sessions[session_id] = Session(space_id, code)
            return session_id, code

    def spend_session(self, session_id, key_code, space):
        """Checks a write's session and key code. On success the code is spent
        and True returned; otherwise the session is ended."""
        with self.lock:
            session = self.sessions.get(session_id) if session_id else None
            if (session is None or session.space_id != space.id or session.next_code is None
                    or key_code is None or key_code != expected_key_code(space.key, session.next_code)):
                if session_id:
                    self.sessions.pop(session_id, None)
                return False
            session.next_code = None
            return True

    def renew_session(self, session_id):
        with self.lock:
            session = self.sessions.get(session_id)
            if session is None:
                return None
            session.next_code = self._next_code()
            return session.next_code

    def end_session(self, session_id):
        with self.lock:
            self.sessions.pop(session_id, None)

    # Faults and journal ---------------------------------------------------

    def add_fault(self, params):
        with self.lock:
            self.fault_numbers += 1
            fault = Fault(self.fault_numbers, len(self.faults), params, self.seed)
            self.faults.append(fault)
            return fault

    def pick_fault(self, request, when):
        with self.lock:
            for fault in self.faults:
                if fault.when == when and fault.matches(request) and fault.decide():
                    return copy.copy(fault)
            return None

    def record(self, entry):
        with self.lock:
            entry["seq"] = len(self.journal) + 1
            # Wall-clock seconds of arrival, for benchmarks that split a run.
            entry["time"] = time.time()
            self.journal.append(entry)
            return entry

    def update_record(self, entry, **values):
        with self.lock:
            entry.update(values)

    def journal_copy(self):
        with self.lock:
            return copy.deepcopy(self.journal)

    def describe(self):
        with self.lock:
            return {
                "port": self.port,
                "base": self.base,
                "version": self.version,
                "seed": self.seed,
                "spaces": {sid: s.describe() for sid, s in sorted(self.spaces.items())},
                "sessions": len(self.sessions),
                "held": self.holds.held,
                "faults": [f.describe() for f in self.faults],
            }


def expected_key_code(key_hex, next_code):
    """The key code a client answers a next code with: the MD5 of the access
    key's bytes XORed with the code's bytes (1 where the two bytes are equal,
    the key's bytes where the code is shorter), in upper-case hexadecimal."""
    key = bytes.fromhex(key_hex)
    out = bytearray()
    for i, k in enumerate(key):
        c = next_code[i] if i < len(next_code) else 0
        out.append(1 if k == c else k ^ c)
    return hashlib.md5(bytes(out)).hexdigest().upper()


def new_content(state, parts, data):
    """What a path inside a Space holds when written whole: a blob in a file
    of its own for a blob path, else the bytes."""
    if is_blob(parts):
        return state.blobs.new_blob(data)
    return data


# One writer of a state file at a time.
_state_file_lock = threading.Lock()


def blob_folder_of(path):
    """The folder of the blob files that belongs to a state file."""
    return path + ".blobs"


def after_request(state, path):
    """Saves the state file, when there is one, and removes the files of the
    blobs that went: after the save, so that no saved state names a removed
    file."""
    if path:
        save_state_file(state, path)
        return
    with state.lock:
        gone = state.blobs.unused(state.spaces)
    state.blobs.remove(gone)


def save_state_file(state, path):
    """Writes the Spaces (with what KMPv3 keeps of them) whole: a temporary
    file, flushed, renamed over the old one. Blobs are saved as the names
    and sizes of their files, so the file stays small however large they
    are. The file is the double's own, read back only by load_state_file()."""
    with _state_file_lock:
        with state.lock:
            data = pickle.dumps({"spaces": state.spaces})
            gone = state.blobs.unused(state.spaces)
        loopback.write_state_file(path, data)
        state.blobs.remove(gone)


def load_state_file(state, path):
    """The Spaces of an earlier run; nothing when the file is missing. Blobs
    come back from their files; a state file of the double before blobs had
    files of their own holds them inline: they move into files, and the
    state is saved again without them."""
    existed = os.path.exists(path)
    spaces = {}
    moved = False
    if existed:
        with open(path, "rb") as source:
            spaces = pickle.load(source).get("spaces", {})
    with state.lock:
        for space in spaces.values():
            for rel, value in list(space.files.items()):
                if isinstance(value, blobs.Blob):
                    if not state.blobs.adopt(value):
                        _drop_lost_blob(space, rel)
                elif is_blob(rel.split("/")):
                    blob = state.blobs.new_blob(bytes(value))
                    blob.sync()
                    space.files[rel] = blob
                    moved = True
        state.spaces = spaces
        state.blobs.remove_strays()
    if moved:
        save_state_file(state, path)
    return existed


def _drop_lost_blob(space, rel):
    """A blob whose file did not keep the bytes the state names: gone, not
    kept as if whole."""
    del space.files[rel]
    space.held.discard(rel)
    v3 = getattr(space, "v3", None)
    if v3 is not None:
        v3.complete.discard(rel)
        v3.partial.discard(rel)
