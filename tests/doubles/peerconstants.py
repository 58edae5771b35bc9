"""The values shared with peers, read from docs/peer-constants.md (its hex
column), so that the doubles and the agent cannot drift apart silently."""

import os
import re

_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "peer-constants.md")
_cache = None


def _load():
    values = {}
    with open(_TABLE, encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 3 or not cells[0].startswith("`"):
                continue
            name = re.match(r"`([^`]+)`", cells[0]).group(1)
            hexed = re.fullmatch(r"`([0-9a-fA-F]+)`", cells[-1])
            if hexed:
                values[name] = bytes.fromhex(hexed.group(1))
    return values


def value(name):
    """The bytes of the constant whose first cell names it (setting key or
    constant name); KeyError when the table has no such row."""
    global _cache
    if _cache is None:
        _cache = _load()
    return _cache[name]


def application_pass_phrase():
    return value("hvpg-application-pass-phrase")


def key_pass_phrase():
    return value("hvpg-key-pass-phrase")


def integrity_text():
    return value("CSPemKey::IntegrityText")


def password_salt():
    return value("password-hash-salt")


def client_code():
    return value("regserver-client-code").decode("ascii")


def public_user_data_pass_phrase():
    return value("public-user-data-pass-phrase")


def user_blob_pass_phrase():
    return value("user-blob-pass-phrase")
