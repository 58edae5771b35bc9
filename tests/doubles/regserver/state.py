"""The registration-server double's state: its own key pair, users, devices,
stored public keys, message queues, recorders, scripted replies, faults and
the journal. Everything lives in memory behind one lock."""

import base64
import copy
import hashlib
import json
import os
import re
import threading

import hvpg
import peerconstants

import aesblob  # noqa: E402  (its folder is on the path once hvpg is imported)
import loopback  # noqa: E402

# Device and user numbers start high enough to be told apart in a journal.
FIRST_DEVICE_ID = 1
FIRST_USER_ID = 1001


def md5password(password):
    """The `md5password` form of a password: lower-case hex MD5 of its UTF-8
    bytes followed by the shared salt."""
    return hashlib.md5(password.encode("utf-8") + peerconstants.password_salt()).hexdigest()


def restore_crlf(armour):
    """An armour as its writer sent it: XML readers hand element text back
    with LF where the armour had CR LF."""
    return re.sub(r"(?<!\r)\n", "\r\n", armour or "")


# The elements naming a message's origin in a getMessage reply.
ORIGIN_FIELDS = ("senderkind", "senderusername", "senderregserver", "senderdeviceid")


def device_key_id(device_id, server_name):
    return "%s::%s" % (device_id, server_name)


def server_key_id(name):
    """The key ID (and so the device name of its key blocks) under which an
    agent stores a registration server's key."""
    return "regserver::%s" % name


def own_key_pair(cache_path=None, rsa_bits=3072, name="Alpha"):
    """The double's key pair (a Diffie-Hellman first form and an RSA second
    form) for the server name, from the cache file when it holds one, else
    made and cached. The cache keeps one pair per server key ID."""
    pass_phrase = peerconstants.key_pass_phrase()
    key_id = server_key_id(name)
    cached = {}
    if cache_path and os.path.exists(cache_path):
        try:
            with open(cache_path, encoding="ascii") as f:
                cached = json.load(f)
        except ValueError:
            cached = {}
        blocks = cached.get(key_id) if isinstance(cached, dict) else None
        if isinstance(blocks, dict) and "first" in blocks and "second" in blocks:
            return hvpg.KeyPair(hvpg.import_block(blocks["first"], pass_phrase),
                                hvpg.import_block(blocks["second"], pass_phrase))
    pair = hvpg.KeyPair(hvpg.generate_dh("1#", key_id), hvpg.generate_rsa("2#", key_id, rsa_bits))
    if cache_path:
        if not isinstance(cached, dict) or "first" in cached:
            cached = {}
        cached[key_id] = {"first": hvpg.export_private(pair.first, pass_phrase).decode("ascii"),
                          "second": hvpg.export_private(pair.second, pass_phrase).decode("ascii")}
        temporary = "%s.%d" % (cache_path, os.getpid())
        with open(temporary, "w", encoding="ascii") as f:
            json.dump(cached, f)
        os.replace(temporary, cache_path)
    return pair



def credential_kind(user, password):
    """Which credential an `md5password` is for the user: "password", the
    super PIN ("superpin", the hash the last exchange set) or the recovery
    code ("recovery", when the user has one); None for none of them."""
    if user is None or password is None:
        return None
    if password == user["md5password"]:
        return "password"
    if user.get("superpinhash") and password == user["superpinhash"]:
        return "superpin"
    if user.get("recoverycode") and password == md5password(user["recoverycode"]):
        return "recovery"
    return None

class Fault:
    """One entry of the fault table: what happens to the next `count`
    requests of a command ("*" for every one)."""

    def __init__(self, number, spec):
        self.number = number
        self.command = spec.get("command", "*")
        self.action = spec["action"]
        self.count = int(spec.get("count", 1))
        # Only requests under this base path (None: any), and only after
        # `skip` matching requests went through untouched.
        self.base = spec.get("base")
        self.skip = int(spec.get("skip", 0))
        self.params = spec

    def matches(self, command, base=None):
        return self.count > 0 and self.command in ("*", command) and (self.base is None or self.base == base)


class State:
    def __init__(self, name, keys, other_keys=None):
        self.lock = threading.RLock()
        # Held requests ("hold" fault) wait here until a release.
        self.holds = loopback.HoldGate(self.lock)
        self.keys = keys
        # Exported once: a block's blob has a fresh vector on every export.
        self.public_blocks = (hvpg.export_public(keys.first).decode("ascii"),
                              hvpg.export_public(keys.second).decode("ascii"))
        # The pair a swapped "serverkey.htm" hands out (made on first use).
        self._other_keys = other_keys
        self.initial_name = name
        # Sandbox (--sandbox): new accounts are active at once, and without
        # a depot of the settings "getrepository" names this Host Server URL.
        self.sandbox = False
        self.sandbox_host = ""
        # --sandbox-hosting: the key ID of the hosting service behind a
        # km2 sandbox host; empty for a KMPS host.
        self.sandbox_hosting = ""
        self.reset()

    def reset(self):
        with self.lock:
            self.name = self.initial_name
            self.url = ""
            self.other = {"name": "", "url": ""}
            self.preloginRedirect = False
            self.emailChangeAtOnce = False
            self.plainReplies = False
            # Refusals of a known device's credentials go out armoured to
            # its key instead of in plain.
            self.armouredRefusals = False
            self.distributors = []
            self.clientsettings = ""
            self.regserverlist = ""
            self.replyDistributor = ""
            self.balance = {"url": "", "distributor": ""}
            self.depot = {}
            self.capabilities = {}
            self.servercap = 0
            self.media = {}
            self.changelist = ""
            self.askOtherServers = []
            self.userdata = {}
            self.authtokens = {}
            self.users = {}
            self.devices = {}
            self.device_keys = {}
            self.queues = {}
            # Per device ID (0: every device): "status" and "elements" of
            # the getMessage replies.
            self.poll_replies = {}
            self.sf_messages = []
            self.emails = []
            self.notifications = []
            self.revocations = []
            self.failurelist = None
            self.notificationResult = 0
            # Further base paths served like the main one (the notification
            # service's URL, alternative URLs of one server record).
            self.aliases = ["/notification/"]
            self.scripted = {}
            self.faults = []
            self.journal = []
            self.next_device = FIRST_DEVICE_ID
            self.next_user = FIRST_USER_ID
            self.next_message = 1
            self.next_fault = 1

    def other_blocks(self):
        keys = self.other_keys()
        return hvpg.export_public(keys.first).decode("ascii"), hvpg.export_public(keys.second).decode("ascii")

    def other_keys(self):
        with self.lock:
            if self._other_keys is None:
                # Named like the real one: only its numbers differ.
                key_id = server_key_id(self.initial_name)
                self._other_keys = hvpg.KeyPair(hvpg.generate_dh("1#", key_id),
                                                hvpg.generate_rsa("2#", key_id, 1024))
            return self._other_keys

    # Users and devices ------------------------------------------------

    def add_user(self, spec):
        with self.lock:
            name = spec["name"]
            user = self.users.get(name) or {
                "name": name, "userid": self.next_user, "email": "", "md5password": "",
                "shadowkey": "", "active": True, "capability": 0, "pubdatasecret": "",
                "pubuserdata": "", "pubmod": 0, "minver": "", "rver": "", "userblobs": {},
                "parcels": "", "pendingEmail": "", "tmppassword": "", "superpinpackage": "",
                "superpinhash": "", "recoverycode": "", "recoverydata": "", "home": "", "devices": [], "language": "",
            }
            if name not in self.users:
                self.next_user += 1
            for field, value in spec.items():
                if field == "password":
                    user["md5password"] = md5password(value)
                elif field != "name":
                    user[field] = value
            self.users[name] = user
            return user

    def add_user_blob(self, name, globalid, blob_type, plain):
        """Stores a blob (a profile picture) of an existing user as the server keeps it: encrypted with
        the user-blob pass phrase, base64."""
        with self.lock:
            user = self.users.get(name)
            if user is None:
                raise ValueError("unknown user %r" % name)
            key = hashlib.sha256(peerconstants.user_blob_pass_phrase()).digest()
            content = base64.b64encode(aesblob.encrypt(plain, key, version=2))
            user["userblobs"][globalid] = {"type": blob_type, "content": content.decode("ascii")}
            return {"globalid": globalid}

    def user_by_device(self, device_id):
        device = self.devices.get(device_id)
        return self.users.get(device["user"]) if device else None

    def add_device(self, spec):
        with self.lock:
            device_id = int(spec.get("id") or self.next_device)
            self.next_device = max(self.next_device, device_id + 1)
            user = spec.get("user", "")
            device = {"id": device_id, "name": spec.get("name", "device %d" % device_id), "user": user,
                      "authcode": spec.get("authcode", ""), "home": spec.get("home", "")}
            self.devices[device_id] = device
            if user in self.users and device_id not in self.users[user]["devices"]:
                self.users[user]["devices"].append(device_id)
            if spec.get("publickey") or spec.get("publickey2"):
                self.set_device_key(device_id, spec.get("home") or self.name,
                                    spec.get("publickey", ""), spec.get("publickey2", ""))
            return device

    def set_device_key(self, device_id, server_name, publickey, publickey2=""):
        with self.lock:
            self.device_keys[device_key_id(device_id, server_name)] = {
                "publickey": restore_crlf(publickey), "publickey2": restore_crlf(publickey2)}

    def key_pair(self, key_id):
        """The stored public key of a key ID as a KeyPair, or None."""
        with self.lock:
            entry = self.device_keys.get(key_id)
        if entry is None:
            return None
        return pair_from_blocks(entry["publickey"], entry["publickey2"])

    def queue_message(self, device_id, spec):
        with self.lock:
            message = {"id": int(spec.get("id") or self.next_message), "message": spec.get("message", ""),
                       "mtype": spec.get("mtype", ""), "spacehash": spec.get("spacehash", ""),
                       "sender": spec.get("sender", ""), "encrypt": bool(spec.get("encrypt")),
                       "foreign": bool(spec.get("foreign"))}
            # Who queued it, as the server knows from the authorized request
            # (or as a test forges it): "device" or "regserver"; none when
            # the kind is empty.
            for field in ORIGIN_FIELDS:
                message[field] = str(spec.get(field, "") or "")
            self.next_message = max(self.next_message, message["id"] + 1)
            self.queues.setdefault(int(device_id), []).append(message)
            return message

    def queue_user_message(self, user_name, spec):
        """The body queued once for every device of the user, each copy to be
        encrypted to its device's key when handed out."""
        with self.lock:
            user = self.users.get(user_name)
            if user is None:
                raise ValueError("unknown user %r" % user_name)
            queued = []
            for device_id in user["devices"]:
                copy_spec = dict(spec)
                copy_spec.pop("id", None)
                copy_spec.setdefault("encrypt", True)
                queued.append(self.queue_message(device_id, copy_spec))
            return {"messages": queued}

    def set_poll_reply(self, spec):
        with self.lock:
            self.poll_replies[int(spec.get("device", 0))] = {"status": int(spec.get("status", 0)),
                                                             "elements": dict(spec.get("elements", {}))}
            return self.poll_replies[int(spec.get("device", 0))]

    def poll_reply(self, device_id):
        with self.lock:
            return self.poll_replies.get(int(device_id)) or self.poll_replies.get(0) or {}

    # Faults, scripted replies and the journal -------------------------------

    def add_fault(self, spec):
        with self.lock:
            fault = Fault(self.next_fault, spec)
            self.next_fault += 1
            self.faults.append(fault)
            return fault

    def take_fault(self, command, base=None):
        with self.lock:
            for fault in self.faults:
                if fault.matches(command, base):
                    if fault.skip > 0:
                        fault.skip -= 1
                        continue
                    fault.count -= 1
                    return fault
        return None

    def hold(self, closed):
        return self.holds.hold(closed)

    def release(self):
        return self.holds.release()

    def take_scripted(self, command):
        with self.lock:
            entries = self.scripted.get(command) or []
            while entries:
                entry = entries[0]
                if entry.get("count", 1) <= 0:
                    entries.pop(0)
                    continue
                entry["count"] = entry.get("count", 1) - 1
                return entry
        return None

    def record(self, entry):
        with self.lock:
            self.journal.append(entry)
            return entry

    def describe(self):
        with self.lock:
            return copy.deepcopy({
                "name": self.name, "url": self.url, "other": self.other,
                "users": self.users, "devices": {str(k): v for k, v in self.devices.items()},
                "keys": self.device_keys, "queues": {str(k): v for k, v in self.queues.items()},
                "pollReplies": {str(k): v for k, v in self.poll_replies.items()},
                "sfMessages": self.sf_messages, "emails": self.emails, "notifications": self.notifications,
                "revocations": self.revocations, "held": self.holds.held,
                "publickey": self.public_blocks[0], "publickey2": self.public_blocks[1],
            })


# What a state file keeps between runs: the accounts, not the test seams.
PERSISTENT = ("users", "devices", "device_keys", "queues", "next_device", "next_user", "next_message")


def save_state_file(state, path):
    """Writes the accounts whole: a temporary file, flushed, renamed over
    the old one."""
    with state.lock:
        data = json.dumps({
            "users": state.users, "devices": {str(k): v for k, v in state.devices.items()},
            "device_keys": state.device_keys, "queues": {str(k): v for k, v in state.queues.items()},
            "next_device": state.next_device, "next_user": state.next_user, "next_message": state.next_message,
        }, sort_keys=True)
    loopback.write_state_file(path, data.encode("utf-8"))


def load_state_file(state, path):
    """The accounts of an earlier run; nothing when the file is missing."""
    if not os.path.exists(path):
        return False
    with open(path, encoding="utf-8") as source:
        data = json.load(source)
    with state.lock:
        state.users = data.get("users", {})
        state.devices = {int(k): v for k, v in data.get("devices", {}).items()}
        state.device_keys = data.get("device_keys", {})
        state.queues = {int(k): v for k, v in data.get("queues", {}).items()}
        state.next_device = int(data.get("next_device", state.next_device))
        state.next_user = int(data.get("next_user", state.next_user))
        state.next_message = int(data.get("next_message", state.next_message))
    return True


def sandbox_depot(state, user):
    """The depot a sandbox names for every user: the Host Server double as
    the user's cloud server, in the plain form of a server record."""
    from xml.sax.saxutils import escape
    document = ('<?xml version="1.0" encoding="UTF-8"?>'
                "<document><RepositoryName>Sandbox Host Server</RepositoryName>"
                "<globalDepotID>sandbox-host-server</globalDepotID><HostUrl>%s</HostUrl>"
                "<OwnerName>%s</OwnerName>") % (escape(state.sandbox_host), escape(user["name"]))
    if state.sandbox_hosting:
        # A hosting service: the key ID its key is pinned under, and the
        # repository a Space is made in.
        document += ("<HostName>%s</HostName><RepositoryID>1</RepositoryID>"
                     "<ContractNumber>sandbox</ContractNumber>") % escape(state.sandbox_hosting)
    document += "</document>"
    return {"depot": base64.b64encode(document.encode("utf-8")).decode("ascii"), "iscloud": True}


def pair_from_blocks(publickey, publickey2=""):
    pair = hvpg.KeyPair()
    for block in (publickey, publickey2):
        if block:
            pair.add_block(block)
    return pair if pair.newest() is not None else None
