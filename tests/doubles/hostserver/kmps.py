"""Encrypted commands posted to the Host Server's base path.

The body is an AES blob (version 1) keyed by the MD5 of the server's KMPS
password; its plaintext is the XML command `kavrimond` with `version`,
`command` and `requesttime`. "ping" and "newspace" are answered with
encrypted XML; a body that does not decrypt gets a plain status reply with
the decryption error code.
"""

import os
import sys
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import aesblob  # noqa: E402

import km2  # noqa: E402
import kmpv3  # noqa: E402

ERROR_DECRYPTION_FAILED = -25104
ERROR_UNPARSABLE_XML = -25201
ERROR_BAD_COMMAND = -25014


def _encrypted(password, text):
    return km2.Reply(200, aesblob.encrypt_for_password(text.encode("utf-8"), password),
                     "application/octet-stream")


def handle(state, request):
    """The reply to a command; the journal entry of the request gets the
    command and, for "newspace", the title as parsed."""
    with state.lock:
        password = state.kmps_password
    entry = request["entry"]
    try:
        plain = aesblob.decrypt_for_password(request["body"], password)
    except aesblob.AesBlobError:
        state.update_record(entry, command=None, error="decryption")
        return km2.xml_reply(0, ERROR_DECRYPTION_FAILED)
    try:
        root = ElementTree.fromstring(plain)
    except ElementTree.ParseError as e:
        state.update_record(entry, command=None, error="xml: %s" % e)
        return km2.xml_reply(0, ERROR_UNPARSABLE_XML)
    command = root.findtext("command")
    fields = {
        "command": command,
        "version": root.findtext("version"),
        "requesttime": root.findtext("requesttime"),
    }
    if root.tag != "kavrimond" or fields["version"] is None or fields["requesttime"] is None:
        state.update_record(entry, error="not a command", **fields)
        return km2.xml_reply(0, ERROR_BAD_COMMAND)

    if command == "ping":
        state.update_record(entry, **fields)
        with state.lock:
            version = state.version
        return _encrypted(password, '<?xml version="1.0" encoding="utf-8"?><kavrimond>'
                          "<intresult>0</intresult><sver>%s</sver></kavrimond>" % escape(version))

    if command == "newspace":
        title = root.findtext("space/title")
        fields["title"] = title if title is not None else ""
        if state.kmpv3_spaces:
            space = kmpv3.new_space(state)
        else:
            space = state.add_space()
        # The Space URL as a client stores it, with the https scheme (plain
        # http for the KMPv3 Spaces of a sandbox: this double speaks no TLS).
        url = state.space_url(space.id, "http" if state.kmpv3_spaces else "https")
        fields["space"] = space.id
        state.update_record(entry, **fields)
        return _encrypted(password, '<?xml version="1.0" encoding="utf-8"?><kavrimond>'
                          "<intresult>0</intresult><spaceurl>%s</spaceurl></kavrimond>" % escape(url))

    state.update_record(entry, error="unknown command", **fields)
    return km2.xml_reply(0, ERROR_BAD_COMMAND)
