"""The key repository of the registration-server double: one parcel store
per account, shared by the account's devices. A parcel is a dict with
"id", "type", "status", "publickeyid", "globalid" and "content" (kept as the
client sent it, encrypted). Parcel commands whose body has no `list`
element keep the opaque form: the body is stored and handed back as it came.
"""

import envelope

# The server code of a repository that is not enabled for the account.
REPOSITORY_DISABLED = -1020
# The capability whose "set" turns the account's repository off.
CAPABILITY_REPOSITORY_OFF = 1
FIELDS = ("type", "status", "publickeyid", "globalid")


def _field(node, tag):
    child = node.find(tag)
    return (child.text or "").strip() if child is not None else ""


def _int(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        return 0


def read_list(body_nodes):
    """The parcels of the request's `list` element, or None without one."""
    for node in body_nodes:
        if node.tag == "list":
            parcels = []
            for child in node:
                if child.tag != "parcel":
                    continue
                parcels.append({"action": _field(child, "action"), "id": _int(_field(child, "id")),
                                "type": _field(child, "type"), "status": _field(child, "status"),
                                "publickeyid": _int(_field(child, "publickeyid")),
                                "globalid": _field(child, "globalid"), "content": _field(child, "content")})
            return parcels
    return None


def store_of(user):
    return user.setdefault("store", [])


def _statuses(text):
    return {part for part in text.split(",") if part}


def matches(stored, search):
    """Every field the search names must agree; statuses as a set."""
    if search["type"] and stored["type"].lower() != search["type"].lower():
        return False
    if search["globalid"] and stored["globalid"] != search["globalid"]:
        return False
    if search["publickeyid"] and stored["publickeyid"] != search["publickeyid"]:
        return False
    if search["status"] and stored["status"] not in _statuses(search["status"]):
        return False
    return bool(search["type"] or search["globalid"] or search["publickeyid"] or search["status"])


def parcel_markup(parcel, with_content=True, found=None):
    values = [("id", parcel["id"]), ("type", parcel["type"]), ("status", parcel["status"]),
              ("publickeyid", parcel["publickeyid"]), ("globalid", parcel["globalid"])]
    if with_content and parcel.get("content"):
        values.append(("content", parcel["content"]))
    if found is not None:
        values.append(("found", found))
    return "<parcel>" + envelope.elements(values) + "</parcel>"


def get_parcels(state, user, searches):
    found = []
    for search in searches:
        for stored in store_of(user):
            if matches(stored, search) and stored not in found:
                found.append(stored)
    return "<list>" + "".join(parcel_markup(p) for p in found) + "</list>"


def _new_public_key_id(state):
    state.next_public_key_id = getattr(state, "next_public_key_id", 500) + 1
    return state.next_public_key_id


def _new_parcel_id(state):
    state.next_parcel_id = getattr(state, "next_parcel_id", 9000) + 1
    return state.next_parcel_id


def add_parcel(state, user, spec):
    """A parcel placed by a test as it is (content already encrypted)."""
    parcel = {"id": _new_parcel_id(state), "type": spec.get("type", ""), "status": str(spec.get("status", "1")),
              "publickeyid": int(spec.get("publickeyid", 0)), "globalid": spec.get("globalid", ""),
              "content": spec.get("content", "")}
    store_of(user).append(parcel)
    return parcel


def set_parcels(state, user, parcels):
    store = store_of(user)
    written = []
    # A private key sent with its new public key takes the public key's id.
    request_public_key_id = 0
    for parcel in parcels:
        actions = set(a.strip() for a in parcel["action"].split(",") if a.strip())
        key = {"type": parcel["type"], "globalid": parcel["globalid"], "status": "",
               "publickeyid": parcel["publickeyid"]}
        if "insert" in actions:
            if parcel["publickeyid"] == 0 and parcel["type"] != "user-public-key":
                parcel["publickeyid"] = request_public_key_id
                key["publickeyid"] = request_public_key_id
            same = [s for s in store if s["type"] == parcel["type"] and s["globalid"] == parcel["globalid"]
                    and (not key["publickeyid"] or s["publickeyid"] == key["publickeyid"])]
            if same:
                stored = same[0]
                if "update-status" in actions and parcel["status"]:
                    stored["status"] = parcel["status"]
                if "update-content" in actions and parcel["content"]:
                    stored["content"] = parcel["content"]
                if stored["type"] == "user-public-key":
                    request_public_key_id = stored["publickeyid"]
                written.append(parcel_markup(stored, False, True))
                continue
            stored = {"id": _new_parcel_id(state), "type": parcel["type"], "status": parcel["status"] or "1",
                      "publickeyid": parcel["publickeyid"], "globalid": parcel["globalid"],
                      "content": parcel["content"]}
            if stored["type"] == "user-public-key" and not stored["publickeyid"]:
                stored["publickeyid"] = _new_public_key_id(state)
                request_public_key_id = stored["publickeyid"]
            store.append(stored)
            written.append(parcel_markup(stored, False, False))
            continue
        if "delete" in actions:
            gone = [s for s in store if matches(s, key)]
            for stored in gone:
                store.remove(stored)
            written.append(parcel_markup(dict(parcel, id=gone[0]["id"] if gone else 0), False, bool(gone)))
            continue
        hits = [s for s in store if matches(s, key)]
        for stored in hits:
            if "update-status" in actions and parcel["status"]:
                stored["status"] = parcel["status"]
            if "update-content" in actions and parcel["content"]:
                stored["content"] = parcel["content"]
        shown = hits[0] if hits else dict(parcel)
        written.append(parcel_markup(shown, False, bool(hits)))
    return "<list>" + "".join(written) + "</list>"


def query_capability(user, action, capability):
    """Capability 1 is "repository off": "set" disables, "unset" enables."""
    if user is None or capability != CAPABILITY_REPOSITORY_OFF:
        return
    if action == "set":
        user["repoDisabled"] = True
    elif action == "unset":
        user["repoDisabled"] = False
        user["capability"] = int(user["capability"]) & ~CAPABILITY_REPOSITORY_OFF
