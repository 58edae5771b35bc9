"""The commands of the registration-server double: each checks its request
elements in the order the client writes them, applies its effect on the
state and answers with its reply elements.

A handler takes a Context and returns (intresult, elements) or raw reply
markup (str); it raises ServerException for the exception element."""

import base64
import hashlib
import xml.etree.ElementTree as ElementTree

import envelope
import hvpg
import parcels as parcelstore
import state as statemod

# Server codes (the client maps them to its own).
WRONG_PASSWORD = -30101
UNKNOWN_USER = -30100
NAME_IN_USE = -30104
CORRUPTED = -30003
ACCESS_DENIED = -30000
UNKNOWN_DISTRIBUTOR = -30114
UNKNOWN_DEVICE = -24915
AUTHENTICATION_UNVERIFIED = -24918
NOT_ACTIVATED = -30102
OTHER_SERVER = -13
USER_BLOB_REFUSED = -1013
# The status of a "connect" for a name the server does not know.
CONNECT_UNKNOWN_USER = -2
# "register": the name is taken; the e-mail address is used by another user.
REGISTER_NAME_TAKEN = -1
REGISTER_EMAIL_USED = -8
SUPER_PIN_REQUIRED = -30


class ServerException(Exception):
    def __init__(self, primary, secondary=0, message=""):
        super().__init__(message or str(primary))
        self.primary = primary
        self.secondary = secondary
        self.message = message


class Context:
    """One request on its way through a command: the state, the parsed
    request, the authorization's outcome (kind, device, user) and the key
    the reply goes to."""

    def __init__(self, state, request, auth):
        self.state = state
        self.request = request
        self.auth = auth

    @property
    def device(self):
        return self.auth.get("device")

    @property
    def user(self):
        return self.auth.get("user")

    def text(self, tag, default=""):
        return self.request.text(tag, default)

    def need_user(self):
        if self.user is None:
            raise ServerException(UNKNOWN_DEVICE, 0, "no device behind this request")
        return self.user


# Element order --------------------------------------------------------------

def _match(nodes, spec, path):
    i = 0
    for item in spec:
        if item == "...":
            return None
        sub = None
        if isinstance(item, tuple):
            item, sub = item
        optional = item.endswith("?")
        many = item.endswith("*")
        names = item.rstrip("?*").split("|")
        if many:
            while i < len(nodes) and nodes[i].tag in names:
                i += 1
            continue
        if i < len(nodes) and nodes[i].tag in names:
            if sub is not None:
                problem = _match(list(nodes[i]), sub, path + nodes[i].tag + "/")
                if problem:
                    return problem
            i += 1
        elif not optional:
            found = nodes[i].tag if i < len(nodes) else "the end"
            return "%sexpected %s, found %s" % (path, "|".join(names), found)
    if i < len(nodes):
        return "%sunexpected %s" % (path, nodes[i].tag)
    return None


def check_order(request, specs):
    """None when the body (authorization left out) follows one of the specs,
    else the first difference."""
    nodes = [c for c in request.body if c.tag != "authorization"]
    problem = None
    for spec in specs:
        problem = _match(nodes, spec, "")
        if problem is None:
            return None
    return problem


# Request layouts, in the order the client writes them.
E = "enduser"
LAYOUTS = {
    "getBalanceServer": [["clientversion"]],
    "getRegServerList": [["clientversion"]],
    "getrepository": [["clientversion", "sendalldepots"]],
    "prelogin": [["clientversion", (E, ["userdist", "clientdist", "language"])]],
    "connect": [[(E, ["username?", "md5password?", "password?", "tmppassword?", "devicename?", "distributor?",
                      "clientdist?", "removedevice", "clientversion", "hardwareid?", "platform?", "language"]),
                 "superpinpackage?"]],
    "register": [[(E, ["email?", "emailsearchable", "md5password?", "password?", "username?", "devicename?",
                       "distributor?", "clientversion", "language?", "session?", "clientdist?", "hardwareid?",
                       "platform?", "canvass?", "capability?"])]],
    "authenticate": [["clientversion", (E, ["authtoken", "distributor", "clientdist", "language", "capability?"])]],
    "relogin": [["clientversion"]],
    "getinfo": [["clientversion", "deviceid", "clienttype", "hardwareid"]],
    "remove": [["clientversion"]],
    "isActivated": [["clientversion", "publickey?", "publickey2?"]],
    "getactivation": [["clientversion"]],
    "changeEmail": [["clientversion", "email"]],
    "setpassword": [[(E, ["newmd5password", "newpassword", "clientversion"]), "superpinpackage"]],
    "setpasswordbytmp": [[(E, ["username", "newmd5password", "newpassword", "tmppassword", "clientversion"]),
                          "testsuperpin"]],
    "sendPasswd": [[(E, ["clientversion", "username?", "distributor?", "clientdist", "language"]), "testsuperpin"]],
    "testsuperpin": [[(E, ["clientversion", "username?", "distributor?"])]],
    "superpinexchange": [["clientversion", "hash", "package"]],
    "querycapability": [["clientversion", "action", "capability"]],
    "getkey": [[("device", ["id"])]],
    "getparcels": [["clientversion", "..."]],
    "setparcels": [["clientversion", "..."]],
    "getdeviceid": [[(E, ["username", "clientversion"]), "mtype"]],
    "send": [[("device", ["id", "clientversion"]), "spacehash", "mtype", "message"]],
    "notify": [[("device", ["id", "clientversion"]), "spacehash", "mtype", "message"]],
    "sendsf": [[(E, ["clientversion", "origin", "email?", "username?"]), "spacehash", "message"]],
    "getMessage": [["clientversion", "distributor", "media?", "platform", "lastmessageid", "offset"]],
    "deleteMessage": [["clientversion", "messageid"]],
    "sendEmail": [["clientversion", "emailoruser", "username|email", "text", "space", "distributor", "sender",
                   "senderemail", "invitationtype"]],
    "sendNotification": [[(E, ["clientversion", "distributor"]),
                          ("message", ["type", ("recievers", ["username*"]), "subject", "text"])]],
    "revoke": [[(E, ["clientversion"]), "emailoruser", "username|email", "regservername", "spacehash", "ownspace"],
               [(E, ["clientversion", "emailoruser", "username|email", "regservername", "spacehash", "ownspace"])]],
    "search": [["clientversion", "askkmns", "searchphrase", "distributor?"]],
    "lookupemail": [["clientversion", "askkmns", "searchphrase", "distributor?"]],
    "getPublicUserData": [["clientversion", "userid", "pubdatasecret"]],
    "getUserDataChangeList": [["clientversion", "changelist"]],
    "getUserBlob": [["clientversion", "pubdatasecret", "globalid"]],
    "setinfo": [["clientversion", "language?", "pubuserdata?",
                 ("userbloblist?", [("userblob", ["type", "globalid", "content"])])]],
    "getUserData": [["deviceid", "clientversion", "dataglobalid", "datatype"]],
    "getMediaUpdate": [[(E, ["deviceid", "clientversion", "distrib", "language"])]],
}

# How each command must arrive.
TEMPORARY_KEY = {"connect", "register"}
UNAUTHORIZED = {"sendPasswd", "testsuperpin", "getMediaUpdate"}
CLIENT_CODE_ONLY = {"prelogin", "authenticate"}


# Handlers -------------------------------------------------------------------

def _int(text, default=0):
    try:
        return int(text)
    except (TypeError, ValueError):
        return default


def _check_distributor(ctx, *names):
    known = ctx.state.distributors
    for name in names:
        value = ctx.text(name, "")
        if known and value and value not in known:
            raise ServerException(UNKNOWN_DISTRIBUTOR, 0, "unknown distributor")


def _redirect(state):
    return [("url", state.other["url"]), ("servername", state.other["name"])]


def cmd_ping(ctx):
    return 0, []


def cmd_getBalanceServer(ctx):
    return 0, [("url", ctx.state.balance.get("url", "")), ("distributor", ctx.state.balance.get("distributor", ""))]


def cmd_getRegServerList(ctx):
    return 0, [("list", ctx.state.regserverlist)]


def cmd_getrepository(ctx):
    depot = ctx.state.depot
    if not depot and ctx.state.sandbox and ctx.state.sandbox_host:
        depot = statemod.sandbox_depot(ctx.state, ctx.need_user())
    if not depot:
        return 0, []
    return 0, [("depot", depot.get("depot", ""))] + [
        (flag, bool(depot.get(flag))) for flag in ("iscloud", "isdefault", "isgroup", "isaccount")]


def cmd_prelogin(ctx):
    _check_distributor(ctx, "userdist", "clientdist")
    state = ctx.state
    common = [("distributor", state.replyDistributor), ("regserverlist", state.regserverlist)]
    if state.preloginRedirect:
        return OTHER_SERVER, [("servername", state.other["name"]), ("url", state.other["url"])] + common
    return 0, [("clientsettings", state.clientsettings), ("servername", state.name), ("url", state.url)] + common


def cmd_authenticate(ctx):
    _check_distributor(ctx, "distributor", "clientdist")
    name = ctx.state.authtokens.get(ctx.text("authtoken"))
    user = ctx.state.users.get(name) if name else None
    if user is None:
        return None, [("status", -3)]
    return None, [("status", 0), ("username", user["name"]), ("md5password", user["md5password"]),
                  ("shadowkey", user["shadowkey"]), ("url", ctx.state.url)]


def _store_body_keys(ctx, device_id):
    publickey = ctx.text("publickey", "")
    publickey2 = ctx.text("publickey2", "")
    if publickey or publickey2:
        try:
            _check_blocks(publickey, publickey2)
        except hvpg.HvpgError as e:
            raise ServerException(CORRUPTED, 0, "key does not open: %s" % e)
        ctx.state.set_device_key(device_id, ctx.state.name, publickey, publickey2)


def _check_blocks(*blocks):
    for block in blocks:
        if block:
            hvpg.import_block(block, public_only=True)


def cmd_connect(ctx):
    _check_distributor(ctx, "distributor", "clientdist")
    state = ctx.state
    # The outcome of the login travels in the reply's "status"; a wrong
    # credential is refused like any other request.
    user = state.users.get(ctx.text("username"))
    if user is None:
        return 0, [("status", CONNECT_UNKNOWN_USER)]
    if user["home"] and user["home"] != state.name:
        return 0, [("status", OTHER_SERVER)] + _redirect(state)
    password = ctx.text("md5password", "")
    tmp = ctx.text("tmppassword", "")
    if not (password and password == user["md5password"]) and not (tmp and tmp == user["tmppassword"]):
        raise ServerException(WRONG_PASSWORD, 0, "wrong password")
    device = state.add_device({"user": user["name"], "name": ctx.text("devicename", "")})
    if device["id"] not in user["devices"]:
        user["devices"].append(device["id"])
    temporary = ctx.auth.get("keys") or {}
    if temporary:
        state.set_device_key(device["id"], state.name, temporary.get("publickey", ""),
                             temporary.get("publickey2", ""))
    elements = [("status", 0), ("deviceid", device["id"]), ("username", user["name"]), ("userid", user["userid"]),
                ("distributor", user.get("distributor", "")),
                ("authenticationcode", user.get("authenticationcode", "")),
                ("shadowkey", user["shadowkey"]), ("capability", int(user["capability"])),
                ("activated", bool(user["active"]))]
    if user["superpinpackage"]:
        elements.append(("superpinpackage", user["superpinpackage"]))
    if user["recoverydata"]:
        elements.append(("recoverydata", user["recoverydata"]))
    return 0, elements


def cmd_register(ctx):
    _check_distributor(ctx, "distributor", "clientdist")
    state = ctx.state
    name = ctx.text("username", "")
    # The outcome travels in the reply's "status", as for "connect".
    if not name or name in state.users:
        return 0, [("status", REGISTER_NAME_TAKEN)]
    email = ctx.text("email", "")
    if email and any(u["email"].lower() == email.lower() for u in state.users.values()):
        return 0, [("status", REGISTER_EMAIL_USED)]
    user = state.add_user({"name": name, "email": email, "md5password": ctx.text("md5password", ""),
                           "active": bool(state.sandbox), "capability": _int(ctx.text("capability", "0")),
                           "distributor": ctx.text("distributor", ""),
                           "canvass": ctx.text("canvass", "")})
    device = state.add_device({"user": name, "name": ctx.text("devicename", "")})
    if device["id"] not in user["devices"]:
        user["devices"].append(device["id"])
    temporary = ctx.auth.get("keys") or {}
    if temporary:
        state.set_device_key(device["id"], state.name, temporary.get("publickey", ""),
                             temporary.get("publickey2", ""))
    # The new account is inactive until its activation link is followed
    # (in a sandbox it is active at once).
    return 0, [("status", 0), ("deviceid", device["id"]), ("username", name), ("userid", user["userid"]),
               ("distributor", user["distributor"]), ("authenticationcode", user.get("authenticationcode", "")),
               ("shadowkey", user["shadowkey"]), ("capability", int(user["capability"])),
               ("activated", bool(user["active"]))]


def cmd_relogin(ctx):
    user = ctx.need_user()
    return 0, [("username", user["name"]), ("shadowkey", user["shadowkey"])]


def cmd_getinfo(ctx):
    user = ctx.need_user()
    # "pubuserdata" as the user's device stored it with "setinfo": encrypted, base64.
    return 0, [("username", user["name"]), ("email", user["email"]), ("distributor", user.get("distributor", "")),
               ("authenticationcode", user.get("authenticationcode", "")),
               ("clientsettings", user.get("clientsettings", "")),
               ("distributorsallowed", user.get("distributorsallowed", "")), ("lang", user["language"]),
               ("privmod", int(user.get("privmod", 0))), ("pubdatasecret", user["pubdatasecret"]),
               ("pubmod", int(user["pubmod"])), ("pubuserdata", user["pubuserdata"]), ("minver", user["minver"]),
               ("rver", user["rver"]), ("userid", user["userid"]), ("deviceid", ctx.device["id"])]


def cmd_remove(ctx):
    user = ctx.need_user()
    device_id = ctx.device["id"]
    if device_id in user["devices"]:
        user["devices"].remove(device_id)
    ctx.state.devices.pop(device_id, None)
    return 0, []


def cmd_isActivated(ctx):
    user = ctx.need_user()
    _store_body_keys(ctx, ctx.device["id"])
    return (0 if user["active"] else 1), [
        ("shadowkey", user["shadowkey"]), ("capability", int(user["capability"])),
        ("superpinpackage", user["superpinpackage"]), ("recoverydata", user["recoverydata"])]


def cmd_getactivation(ctx):
    user = ctx.need_user()
    ctx.state.emails.append({"kind": "activation", "username": user["name"], "email": user["email"]})
    return 0, []


def cmd_changeEmail(ctx):
    user = ctx.need_user()
    if ctx.state.emailChangeAtOnce:
        # Changed without a confirmation: answered with -1.
        user["email"] = ctx.text("email")
        return -1, []
    user["pendingEmail"] = ctx.text("email")
    ctx.state.emails.append({"kind": "change-email", "username": user["name"], "email": user["pendingEmail"]})
    return 0, []


def cmd_setpassword(ctx):
    user = ctx.need_user()
    user["md5password"] = ctx.text("newmd5password")
    user["superpinpackage"] = ctx.text("superpinpackage", "")
    return 0, [("shadowkey", user["shadowkey"]), ("capability", int(user["capability"])),
               ("superpinpackage", user["superpinpackage"])]


def cmd_setpasswordbytmp(ctx):
    user = ctx.state.users.get(ctx.text("username"))
    if user is None:
        raise ServerException(UNKNOWN_USER, 0, "unknown user")
    if not user["tmppassword"] or ctx.text("tmppassword") != user["tmppassword"]:
        raise ServerException(WRONG_PASSWORD, 0, "wrong temporary password")
    user["md5password"] = ctx.text("newmd5password")
    user["tmppassword"] = ""
    return 0, [("shadowkey", user["shadowkey"])]


def _user_here(ctx):
    """(intresult, elements) for a request about a user named in the body:
    -13 with the other server when the user lives there."""
    state = ctx.state
    user = state.users.get(ctx.text("username"))
    if user is None:
        raise ServerException(UNKNOWN_USER, 0, "unknown user")
    if user["home"] and user["home"] != state.name:
        return user, (OTHER_SERVER, _redirect(state))
    return user, None


def cmd_sendPasswd(ctx):
    user, redirect = _user_here(ctx)
    if redirect:
        return redirect
    ctx.state.emails.append({"kind": "password", "username": user["name"], "email": user["email"]})
    return 0, []


def cmd_testsuperpin(ctx):
    user, redirect = _user_here(ctx)
    if redirect:
        return redirect
    # -30: a super PIN (or recovery code) is required for this user.
    return (SUPER_PIN_REQUIRED if user["superpinhash"] else 0), []


def cmd_superpinexchange(ctx):
    user = ctx.need_user()
    login = ctx.auth.get("login")
    if ctx.auth.get("wrongPassword"):
        return -3, []
    if ctx.text("hash"):
        user["superpinhash"] = ctx.text("hash")
    if ctx.text("package"):
        user["superpinpackage"] = ctx.text("package")
    # The recovery data only to a login with the recovery code, when the user has one.
    recovery = user["recoverydata"] if login == "recovery" or not user["recoverycode"] else ""
    return 0, [("capability", int(user["capability"])), ("package", user["superpinpackage"]),
               ("recoverydata", recovery)]


def cmd_querycapability(ctx):
    # "set" adds the capability to the account first.
    if ctx.text("action") == "set" and ctx.user is not None:
        ctx.user["capability"] = int(ctx.user["capability"]) | _int(ctx.text("capability"))
    parcelstore.query_capability(ctx.user, ctx.text("action"), _int(ctx.text("capability")))
    answer = ctx.state.capabilities.get(ctx.text("action"))
    if answer is None:
        user = ctx.user
        answer = {"capability": int(user["capability"]) if user else 0, "servercap": ctx.state.servercap}
    return 0, [(k, int(v)) for k, v in answer.items() if k in ("capability", "servercap")]


def cmd_getkey(ctx):
    device_id = _int(ctx.text("id"), -1)
    entry = ctx.state.device_keys.get("%d::%s" % (device_id, ctx.state.name))
    if entry is None:
        raise ServerException(UNKNOWN_DEVICE, 0, "no key for that device")
    return None, [("publickey", envelope.Armour(entry["publickey"]))] + (
        [("publickey2", envelope.Armour(entry["publickey2"]))] if entry["publickey2"] else [])


def _body_after_version(ctx):
    nodes = [c for c in ctx.request.body if c.tag not in ("authorization", "clientversion")]
    return "".join(ElementTree.tostring(n, encoding="unicode") for n in nodes)


def _parcel_request(ctx):
    user = ctx.need_user()
    if user.get("repoDisabled"):
        raise ServerException(parcelstore.REPOSITORY_DISABLED, 0, "key repository disabled")
    nodes = [c for c in ctx.request.body if c.tag not in ("authorization", "clientversion")]
    return user, parcelstore.read_list(nodes)


def cmd_getparcels(ctx):
    user, searches = _parcel_request(ctx)
    if searches is None:
        return 0, user["parcels"]
    return 0, parcelstore.get_parcels(ctx.state, user, searches)


def cmd_setparcels(ctx):
    user, parcels = _parcel_request(ctx)
    if parcels is None:
        user["parcels"] = _body_after_version(ctx)
        return 0, []
    return 0, parcelstore.set_parcels(ctx.state, user, parcels)


def cmd_getdeviceid(ctx):
    user = ctx.state.users.get(ctx.text("username"))
    if user is None:
        raise ServerException(UNKNOWN_USER, 0, "unknown user")
    first = user["devices"][0] if user["devices"] else 0
    return None, [("id", first), ("rver", user["rver"])]


def _origin(ctx):
    """The origin of a message queued by this authorized request: the
    sending device with its user and home server."""
    state = ctx.state
    if ctx.device is not None:
        return {"senderkind": "device", "senderusername": ctx.user["name"] if ctx.user else ctx.device["user"],
                "senderregserver": state.name, "senderdeviceid": str(ctx.device["id"])}
    if ctx.auth.get("kind") == "foreign":
        device_text, _, home = ctx.auth.get("identity", "").partition("@")
        device = state.devices.get(_int(device_text, -1)) or {}
        return {"senderkind": "device", "senderusername": device.get("user", ""), "senderregserver": home,
                "senderdeviceid": device_text}
    return {}


def cmd_send(ctx):
    state = ctx.state
    device_id = _int(ctx.request.root.findtext("device/id"), -1)
    target = state.devices.get(device_id)
    if target is None:
        raise ServerException(UNKNOWN_DEVICE, 0, "unknown device")
    state.queue_message(device_id, {"message": statemod.restore_crlf(ctx.text("message")), "mtype": ctx.text("mtype"),
                                    "spacehash": ctx.text("spacehash"),
                                    "sender": ctx.device["id"] if ctx.device else 0,
                                    "command": ctx.request.command, **_origin(ctx)})
    devices = state.users[target["user"]]["devices"] if target["user"] in state.users else [device_id]
    at = devices.index(device_id) if device_id in devices else len(devices)
    return (devices[at + 1] if at + 1 < len(devices) else 0), []


cmd_notify = cmd_send


def cmd_sendsf(ctx):
    try:
        plain = ctx.state.keys.decrypt(ctx.text("message").encode("utf-8"))
    except hvpg.HvpgError as e:
        raise ServerException(CORRUPTED, 0, "store-and-forward message does not open: %s" % e)
    stored = {"origin": ctx.text("origin"), "email": ctx.text("email"), "username": ctx.text("username"),
              "spacehash": ctx.text("spacehash"), "message": plain.decode("utf-8", "replace")}
    ctx.state.sf_messages.append(stored)
    # Delivered at their next getMessage to every device of the addressed
    # account (by user name, else by e-mail), each copy encrypted to its
    # device; an address no account has keeps it stored only.
    user = ctx.state.users.get(stored["username"]) if stored["username"] else None
    if user is None and stored["email"]:
        user = next((u for u in ctx.state.users.values()
                     if u.get("email") and u["email"].lower() == stored["email"].lower()), None)
    if user is not None:
        ctx.state.queue_user_message(user["name"], {"message": stored["message"], "mtype": "invite-user",
                                                    "spacehash": stored["spacehash"],
                                                    "sender": ctx.user["name"] if ctx.user else "",
                                                    **_origin(ctx)})
    return 0, []


# The account elements a getMessage reply may carry, in the server's order.
POLL_ELEMENTS = ("regserver", "versionupdate", "debug", "intervall", "shadowkey", "prim", "pubm")


def _message_text(ctx, message):
    """The armour of a queued message as this device receives it: a body
    queued with `encrypt` goes to the device's own key (or, with `foreign`,
    to a key the device does not have) at the moment it is handed out."""
    if not message.get("encrypt") and not message.get("foreign"):
        return message["message"]
    body = message["message"].encode("utf-8")
    if message.get("foreign"):
        keys = ctx.state.other_keys()
    else:
        keys = ctx.state.key_pair(statemod.device_key_id(ctx.device["id"], ctx.device.get("home") or ctx.state.name))
        if keys is None:
            raise ServerException(CORRUPTED, 0, "no key for device %d" % ctx.device["id"])
    armour = keys.encrypt(body)
    return armour.decode("ascii") if isinstance(armour, (bytes, bytearray)) else armour


def cmd_getMessage(ctx):
    if ctx.device is None:
        raise ServerException(UNKNOWN_DEVICE, 0, "no device")
    last = _int(ctx.text("lastmessageid"))
    poll = ctx.state.poll_reply(ctx.device["id"])
    out = [("status", int(poll.get("status", 0)))]
    values = poll.get("elements", {})
    out += [(tag, str(values[tag])) for tag in POLL_ELEMENTS if tag in values]
    for message in ctx.state.queues.get(ctx.device["id"], []):
        if message["id"] > last:
            out += [("messageid", message["id"]), ("message", envelope.Armour(_message_text(ctx, message))),
                    ("mtype", message["mtype"]), ("spacehash", message["spacehash"]),
                    ("sender", str(message["sender"]))]
            if message.get("senderkind"):
                out += [(field, message.get(field, "")) for field in statemod.ORIGIN_FIELDS]
            break
    return 0, out


def cmd_deleteMessage(ctx):
    if ctx.device is None:
        raise ServerException(UNKNOWN_DEVICE, 0, "no device")
    number = _int(ctx.text("messageid"), -1)
    queue = ctx.state.queues.get(ctx.device["id"], [])
    ctx.state.queues[ctx.device["id"]] = [m for m in queue if m["id"] != number]
    return 0, []


def _fields(ctx, names):
    return {n: ctx.text(n) for n in names if ctx.request.element(n) is not None}


def cmd_sendEmail(ctx):
    ctx.state.emails.append(dict(kind="invitation", **_fields(ctx, [
        "emailoruser", "username", "email", "text", "space", "distributor", "sender", "senderemail",
        "invitationtype"])))
    return 0, []


def cmd_sendNotification(ctx):
    receivers = [n.text or "" for n in ctx.request.root.findall("message/recievers/username")]
    ctx.state.notifications.append({"type": ctx.request.root.findtext("message/type"), "receivers": receivers,
                                    "subject": ctx.request.root.findtext("message/subject"),
                                    "text": ctx.request.root.findtext("message/text")})
    failures = ctx.state.failurelist
    if failures is None:
        failures = ",".join(r for r in receivers if r not in ctx.state.users)
    elif isinstance(failures, list):
        failures = ",".join(failures)
    # -2 (some refused), -8 (daily quota used up), -1013 (access denied) ...
    return int(ctx.state.notificationResult), [("failurelist", failures)]


def cmd_revoke(ctx):
    ctx.state.revocations.append(_fields(ctx, ["emailoruser", "username", "email", "regservername", "spacehash",
                                               "ownspace"]))
    return 0, []


def _search_hits(ctx):
    phrase = ctx.text("searchphrase").lower()
    return [u for u in ctx.state.users.values()
            if phrase and (phrase == u["name"].lower() or phrase == u["email"].lower())]


def _user_list(found):
    return [("userlist", [("user", [("username", u["name"]), ("userid", u["userid"]), ("email", u["email"])])
                          for u in found])]


def _ask_other_servers(ctx):
    """The other servers a search that may be passed on names (setting
    `askOtherServers`); a search that asks no further servers gets none."""
    names = getattr(ctx.state, "askOtherServers", None) or []
    if ctx.text("askkmns").strip() != "true" or not names:
        return []
    return [("askotherserver", [("regservername", name) for name in names])]


def cmd_search(ctx):
    found = _search_hits(ctx)
    elements = [("hitcount", len(found))]
    if len(found) == 1:
        elements += [("username", found[0]["name"]), ("RegServerName", found[0]["home"] or ctx.state.name)]
    return 0, elements + _user_list(found) + _ask_other_servers(ctx)


def cmd_lookupemail(ctx):
    found = _search_hits(ctx)
    return 0, [("hitcount", len(found))] + _user_list(found) + _ask_other_servers(ctx)


def _user_by_id(state, userid):
    for user in state.users.values():
        if user["userid"] == userid:
            return user
    return None


def cmd_getPublicUserData(ctx):
    userid = _int(ctx.text("userid"))
    user = _user_by_id(ctx.state, userid)
    if user is None or user["pubdatasecret"] != ctx.text("pubdatasecret"):
        return None, [("userid", 0)]
    return None, [("userid", user["userid"]), ("minver", user["minver"]), ("rver", user["rver"]),
                  ("pubmod", int(user["pubmod"])), ("email", user["email"]), ("pubuserdata", user["pubuserdata"])]


def cmd_getUserDataChangeList(ctx):
    # A scripted list (setting "changelist") wins; otherwise the users whose
    # public modification count is above the one sent ("count:userid").
    if ctx.state.changelist:
        return None, [("changelist", ctx.state.changelist)]
    changed = []
    for entry in ctx.text("changelist").split(","):
        count, _, userid = entry.partition(":")
        user = _user_by_id(ctx.state, _int(userid))
        if user is not None and int(user["pubmod"]) > _int(count) and user["userid"] not in changed:
            changed.append(user["userid"])
    return None, [("changelist", ",".join(str(userid) for userid in changed))]


def cmd_getUserBlob(ctx):
    # The blob is found by its global ID; only its owner's public data
    # secret opens it.
    globalid = ctx.text("globalid")
    for user in ctx.state.users.values():
        blob = user["userblobs"].get(globalid)
        if blob:
            if not user["pubdatasecret"] or user["pubdatasecret"] != ctx.text("pubdatasecret"):
                return USER_BLOB_REFUSED, []
            return 0, [("type", blob["type"]), ("content", blob["content"])]
    return 0, [("type", "")]


def cmd_setinfo(ctx):
    user = ctx.need_user()
    if ctx.request.element("pubuserdata") is not None:
        user["pubuserdata"] = ctx.text("pubuserdata")
        user["pubmod"] = int(user["pubmod"]) + 1
    if ctx.text("language"):
        user["language"] = ctx.text("language")
    for blob in ctx.request.root.findall("userbloblist/userblob"):
        user["userblobs"][blob.findtext("globalid")] = {"type": blob.findtext("type"),
                                                        "content": blob.findtext("content")}
    return 0, []


def cmd_getUserData(ctx):
    data = ctx.state.userdata.get("%s/%s" % (ctx.text("dataglobalid"), ctx.text("datatype")), "")
    return None, [("b64data", data)]


def cmd_getMediaUpdate(ctx):
    elements = []
    for which in ("main", "wizard"):
        media = ctx.state.media.get(which)
        if media:
            data = base64.b64decode(media.get("file", ""))
            page = base64.b64decode(media.get("html", ""))
            elements.append((which, [("name", media.get("name", "")), ("file", media.get("file", "")),
                                     ("md5", media.get("md5", hashlib.md5(data).hexdigest())),
                                     ("html", media.get("html", "")),
                                     ("md5html", media.get("md5html", hashlib.md5(page).hexdigest()))]))
    return None, elements


HANDLERS = {name[4:]: fn for name, fn in globals().items() if name.startswith("cmd_")}


def run(ctx):
    """The reply markup (inside `kavrimond`) of the command; ServerException
    for the exception element."""
    command = ctx.request.command
    handler = HANDLERS.get(command)
    if handler is None:
        raise ServerException(-30001, 0, "unknown command")
    problem = check_order(ctx.request, LAYOUTS.get(command, [["..."]]))
    if problem:
        ctx.auth["layout"] = problem
        raise ServerException(CORRUPTED, 0, "request elements out of order: %s" % problem)
    with ctx.state.lock:
        result, elements = handler(ctx)
    if isinstance(elements, str):
        return (envelope.int_tag("intresult", result) if result is not None else "") + elements, result
    head = envelope.int_tag("intresult", result) if result is not None else ""
    return head + envelope.elements(elements), result
