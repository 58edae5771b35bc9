"""The XML envelope of the registration server and of the plain hosting
requests: request documents in, reply documents out.

A request is "<?xml …?>", then the root `kavrimond` with `version` (1000), an
optional `command`, `requesttime` (22 characters) and the command's elements.
A reply is "<?xml …?>" and `kavrimond` holding either `intresult` and the
command's elements, or the exception element with `primarycode`,
`secondarycode` and `message`.

Importable on its own (standard library only): the Host Server double uses
it for its plain statistics request.
"""

import base64
import xml.etree.ElementTree as ElementTree

XML_DECLARATION = "<?xml version='1.0' encoding='UTF-8' ?>"
ROOT = "kavrimond"
VERSION = 1000
REQUEST_TIME_LENGTH = 22
SPECIAL = "\"&'<>"


class EnvelopeError(Exception):
    """A request that is not an envelope; `code` is what the server answers."""

    def __init__(self, text, code=-30003):
        super().__init__(text)
        self.code = code


class Request:
    """A parsed request: version, command (None when absent), request time,
    the root element, and the body's elements in order (authorization
    included when present)."""

    def __init__(self, root):
        self.root = root
        self.version = None
        self.command = None
        self.request_time = None
        self.body = []
        for child in root:
            if child.tag == "version" and self.version is None and not self.body:
                self.version = (child.text or "").strip()
            elif child.tag == "command" and self.command is None and not self.body:
                self.command = child.text or ""
            elif child.tag == "requesttime" and self.request_time is None and not self.body:
                self.request_time = child.text or ""
            else:
                self.body.append(child)

    def element(self, tag):
        """The first element of that name anywhere, or None."""
        return self.root.find(".//" + tag)

    def text(self, tag, default=None):
        node = self.element(tag)
        if node is None:
            return default
        return node.text or ""

    @property
    def authorization(self):
        for child in self.body:
            if child.tag == "authorization":
                return child
        return None

    def elements(self):
        """The body's tags in order, authorization left out."""
        return [c.tag for c in self.body if c.tag != "authorization"]


def parse_request(data):
    """A Request from the bytes of a document; EnvelopeError when it is not
    XML, its root is not `kavrimond` or its version is not 1000."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    try:
        root = ElementTree.fromstring(data)
    except ElementTree.ParseError as e:
        raise EnvelopeError("not XML: %s" % e)
    if root.tag != ROOT:
        raise EnvelopeError("the root is %r" % root.tag)
    request = Request(root)
    if request.version != str(VERSION):
        raise EnvelopeError("version %r" % request.version)
    if request.request_time is None or len(request.request_time) != REQUEST_TIME_LENGTH:
        raise EnvelopeError("request time %r" % request.request_time)
    return request


def escape_text(value):
    """A value as the data-tag rule writes it: unchanged without special
    characters, in CDATA with them, with entities when it holds "]]>"."""
    value = str(value)
    if not any(c in value for c in SPECIAL):
        return value
    if "]]>" not in value:
        return "<![CDATA[" + value + "]]>"
    for plain, entity in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"), ("'", "&#39;")):
        value = value.replace(plain, entity)
    return value


def data_tag(tag, value):
    return "<%s>%s</%s>" % (tag, escape_text(value), tag)


def armour_tag(tag, armour):
    """An HVPG armour as element text that an XML reader hands back byte for
    byte: its CR characters written as character references, since readers
    turn a literal CR LF into LF."""
    if isinstance(armour, (bytes, bytearray)):
        armour = bytes(armour).decode("ascii")
    return "<%s>%s</%s>" % (tag, escape_text(armour).replace("\r", "&#13;"), tag)


class Armour(str):
    """A value that `elements` writes with `armour_tag`."""


def base64_tag(tag, data):
    return "<%s>%s</%s>" % (tag, base64.b64encode(bytes(data)).decode("ascii"), tag)


def int_tag(tag, value):
    return "<%s>%d</%s>" % (tag, int(value), tag)


def bool_tag(tag, value):
    return "<%s>%s</%s>" % (tag, "true" if value else "false", tag)


def elements(values):
    """Markup for a list of (tag, value) pairs: ints as decimals, bools as
    words, bytes as Base64, lists of pairs as blocks, other values as data
    tags."""
    out = []
    for tag, value in values:
        if isinstance(value, Armour):
            out.append(armour_tag(tag, value))
        elif isinstance(value, bool):
            out.append(bool_tag(tag, value))
        elif isinstance(value, int):
            out.append(int_tag(tag, value))
        elif isinstance(value, (bytes, bytearray)):
            out.append(base64_tag(tag, value))
        elif isinstance(value, (list, tuple)):
            out.append("<%s>%s</%s>" % (tag, elements(value), tag))
        elif isinstance(value, dict):
            out.append("<%s>%s</%s>" % (tag, elements(value.items()), tag))
        else:
            out.append(data_tag(tag, value))
    return "".join(out)


def request(command, body="", request_time="2026-12-14 12:00:00.00"):
    """A request document as a client writes it (for tests and clients)."""
    return (XML_DECLARATION + "<kavrimond>" + "<version>%d</version>" % VERSION
            + ("<command>%s</command>" % command if command is not None else "")
            + "<requesttime>%s</requesttime>" % request_time + body + "</kavrimond>").encode("utf-8")


def reply(values=(), intresult=0):
    """A reply document: `intresult` (left out when None) and the elements."""
    head = int_tag("intresult", intresult) if intresult is not None else ""
    return (XML_DECLARATION + "<kavrimond>" + head + elements(values) + "</kavrimond>").encode("utf-8")


def raw_reply(markup):
    """A reply document around markup that the caller wrote itself."""
    return (XML_DECLARATION + "<kavrimond>" + markup + "</kavrimond>").encode("utf-8")


def exception_reply(primary, secondary=0, message=""):
    """A reply carrying the server's exception element."""
    return raw_reply("<exception>" + int_tag("primarycode", primary) + int_tag("secondarycode", secondary)
                     + data_tag("message", message) + "</exception>")


def parse_reply(data):
    """(root element, intresult or None, exception tuple or None) of a reply
    document, for the self-tests and the doubles' own clients."""
    root = ElementTree.fromstring(data)
    primary = root.find(".//primarycode")
    exception = None
    if primary is not None and (primary.text or "").strip():
        exception = (int(primary.text), int(root.findtext(".//secondarycode") or 0),
                     root.findtext(".//message") or "")
    result = root.findtext(".//intresult")
    return root, (int(result) if result not in (None, "") else None), exception
