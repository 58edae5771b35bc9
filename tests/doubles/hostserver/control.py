"""The control route: JSON over loopback below /_control/, a prefix that no
Space path can take (Space paths live below the base path, which a test may
not set to it). Tests read and set the state and the faults through it."""

import base64

import blobs
import records
import store

PREFIX = "/_control/"


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _unb64(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


def _space(state, args):
    space = state.spaces.get(args.get("id"))
    if space is None:
        raise KeyError("no Space %r" % args.get("id"))
    return space


def _parts(args):
    parts = store.split_space_path(args.get("path", ""))
    if parts is None:
        raise ValueError("not a plain path inside a Space: %r" % args.get("path"))
    return parts


def _rel(args):
    return "/".join(_parts(args))


def handle(state, method, route, args):
    """(HTTP status, JSON-able reply) for a control request."""
    try:
        return 200, _dispatch(state, method, route, args)
    except (KeyError, ValueError, TypeError) as e:
        return 400, {"error": str(e)}


def _dispatch(state, method, route, args):
    if route == "state":
        return state.describe()
    if route == "journal":
        return {"requests": state.journal_copy()}
    if method != "POST":
        raise ValueError("%s takes a POST" % route)

    if route == "reset":
        state.reset()
        return {}
    if route == "release":
        return {"released": state.holds.release()}
    if route == "journal/clear":
        with state.lock:
            state.journal = []
        return {}
    if route == "settings":
        with state.lock:
            if "base" in args:
                base = args["base"].rstrip("/")
                if base and (not base.startswith("/") or base.startswith("/_control")
                             or base.startswith("/plain") or base.startswith("/hvas")):
                    raise ValueError("a base path starts with / and stays off the double's own paths")
                state.base = base
            if "kmpsPassword" in args:
                state.kmps_password = str(args["kmpsPassword"])
            if "version" in args:
                state.version = str(args["version"])
            if "seed" in args:
                state.seed = args["seed"]
            if "nextCodes" in args:
                state.next_codes = [bytes.fromhex(code) for code in args["nextCodes"]]
            return {"base": state.base, "version": state.version, "seed": state.seed}
    if route == "space":
        space = state.add_space(args.get("id"), args.get("key"))
        return {"id": space.id, "key": space.key, "url": state.space_url(space.id)}
    if route == "space/flags":
        with state.lock:
            _space(state, args).flags = int(args["flags"])
        return {}
    if route == "file":
        op = args.get("op", "read")
        with state.lock:
            space = _space(state, args)
            parts = _parts(args)
            rel = "/".join(parts)
            if op == "read":
                data = space.files.get(rel)
                return {"exists": data is not None, "data": _b64(blobs.whole(data) if data is not None else b"")}
            if op == "write":
                space.files[rel] = store.new_content(state, parts, _unb64(args.get("data", "")))
                return {}
            if op == "append":
                data = _unb64(args.get("data", ""))
                current = space.files.get(rel)
                if isinstance(current, blobs.Blob):
                    current.append(data)
                elif current is None:
                    space.files[rel] = store.new_content(state, parts, data)
                else:
                    space.files[rel] = current + data
                return {}
            if op == "delete":
                existed = space.files.pop(rel, None) is not None
                space.held.discard(rel)
                return {"existed": existed}
        raise ValueError("unknown file operation %r" % op)
    if route == "records":
        with state.lock:
            data = _space(state, args).files.get(_rel(args))
            data = blobs.whole(data) if data is not None else None
        if data is None:
            raise KeyError("no such page")
        pieces = []
        for piece in records.scan(data):
            piece = dict(piece)
            if piece["kind"] == "record":
                piece["idHex"] = piece["id"].hex()
                piece["id"] = piece["id"].rstrip(b"\0").decode("latin-1")
                piece["data"] = _b64(piece["data"])
            pieces.append(piece)
        return {"records": pieces}
    if route == "held":
        with state.lock:
            space = _space(state, args)
            name = args.get("name")
            if not store.is_plain_name(name):
                raise ValueError("a blob name is a plain name")
            rel = "data/" + name
            if args.get("held", True):
                if rel not in space.files:
                    raise KeyError("no blob %r" % name)
                space.held.add(rel)
            else:
                space.held.discard(rel)
        return {}
    if route == "sessions/clear":
        with state.lock:
            dropped = len(state.sessions)
            state.sessions = {}
        return {"dropped": dropped}
    if route == "faults":
        fault = state.add_fault(args)
        return {"id": fault.number, "seed": getattr(fault, "seed", None)}
    if route == "faults/clear":
        with state.lock:
            state.faults = []
        return {}
    raise ValueError("unknown control route %r" % route)
