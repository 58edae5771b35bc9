"""Self-test of the Host Server double: requests built here, by hand, against
a double started as the agent's tests start it (a child process on port 0).

Run by ctest as doubles.hostserver: /usr/bin/python3 -B test_hostserver.py
"""

import base64
import hashlib
import http.client
import json
import os
import pickle
import random
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import aesblob  # noqa: E402
import records  # noqa: E402
import store  # noqa: E402

PYTHON = "/usr/bin/python3"
MIB = 1024 * 1024
# A safety net for waits on the double's state, not a measure.
DEADLINE_SECONDS = 120

STATUS_OK = b'<?xml version="1.0" encoding="utf-8"?><tessarovinde><status>0</status><errorcode>0</errorcode><message/></tessarovinde>'


def xml_values(body):
    root = ElementTree.fromstring(body)
    return {child.tag: (child.text or "") for child in root}


class DoubleProcess:
    """The double as a child process; it ends when its standard input closes."""

    def __init__(self, options=()):
        self.process = subprocess.Popen(
            [PYTHON, "-B", os.path.join(HERE, "hostserver.py")] + list(options),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.process.stdout.readline()
        self.port = int(line)

    def stop(self):
        self.process.stdin.close()
        try:
            return self.process.wait(timeout=DEADLINE_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        finally:
            self.process.stdout.close()


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class DoubleTestCase(unittest.TestCase):
    """One double per test class, reset before each test."""

    @classmethod
    def setUpClass(cls):
        cls.double = DoubleProcess()

    @classmethod
    def tearDownClass(cls):
        cls.double.stop()

    def setUp(self):
        self.control("reset")

    # Plumbing -------------------------------------------------------------

    def request(self, method, path, body=b"", headers=None, query=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.double.port, timeout=DEADLINE_SECONDS)
        try:
            target = path
            if query:
                target += "?" + "&".join("%s=%s" % (k, v) for k, v in query)
            connection.request(method, target, body=body, headers=headers or {})
            response = connection.getresponse()
            data = response.read()
            return Reply(response.status, response.getheaders(), data)
        finally:
            connection.close()

    def control(self, route, **args):
        connection = http.client.HTTPConnection("127.0.0.1", self.double.port, timeout=DEADLINE_SECONDS)
        try:
            method = "GET" if route in ("state", "journal") else "POST"
            connection.request(method, "/_control/" + route, body=json.dumps(args).encode("utf-8"),
                               headers={"Content-Type": "application/json"})
            response = connection.getresponse()
            value = json.loads(response.read())
            self.assertEqual(response.status, 200, value)
            return value
        finally:
            connection.close()

    def add_space(self, space_id="SPACE1", key="00112233445566778899aabbccddeeff"):
        return self.control("space", id=space_id, key=key)

    def write_file(self, space_id, path, data):
        self.control("file", op="write", id=space_id, path=path, data=base64.b64encode(data).decode())

    def read_file(self, space_id, path):
        value = self.control("file", op="read", id=space_id, path=path)
        return base64.b64decode(value["data"]) if value["exists"] else None

    def journal(self):
        return self.control("journal")["requests"]

    def wait_for(self, condition, what):
        deadline = time.monotonic() + DEADLINE_SECONDS
        while not condition():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.02)

    # KM2 sessions, computed here -------------------------------------------

    @staticmethod
    def key_code(key_hex, code_hex):
        key = bytes.fromhex(key_hex)
        code = bytes.fromhex(code_hex)
        out = bytes(1 if k == (code[i] if i < len(code) else 0) else k ^ (code[i] if i < len(code) else 0)
                    for i, k in enumerate(key))
        return hashlib.md5(out).hexdigest().upper()

    def login(self, space_id="SPACE1", path=None):
        reply = self.request("POST", path or "/srv/%s/" % space_id, b"LOGIN\r\n")
        self.assertEqual(reply.status, 200)
        return reply.header("P1Session"), reply.header("P1NextCode")

    def write(self, method, path, body, headers=None, query=None, space_id="SPACE1",
              key="00112233445566778899aabbccddeeff"):
        """A write with a fresh login and the key code it asks for."""
        session, code = self.login(space_id)
        all_headers = {"P1Session": session, "P1KeyCode": self.key_code(key, code)}
        all_headers.update(headers or {})
        return self.request(method, path, body, all_headers, query)

    def read(self, path, offset=0, length=0):
        return self.request("GET", path, headers={
            "Seek-Pos": str(offset), "Maximum-Length": str(length), "Redirect": "T"},
            query=[("SeekPos", offset), ("MaximumLength", length), ("hv-id", "tt1")])


class RecordFormatTest(unittest.TestCase):
    def test_hash_and_checksum(self):
        self.assertEqual(records.hash_bytes(0, b"abc"), 0x6783)
        # The top nibble folds back as a signed value.
        self.assertEqual(records.hash_bytes(0, b"abcdefghi"), 0xF6545569)
        self.assertEqual(records.checksum(b"abc", b"abc"), 0x1414)

    def test_layout(self):
        record = records.serialize(b"A" * 20, b"hello")
        self.assertEqual(len(record), 46 + 5)
        self.assertEqual(record[:4], bytes.fromhex("FA01AB02"))
        self.assertEqual(record[-4:], bytes.fromhex("FA02CDFE"))
        self.assertEqual(struct.unpack_from("<I", record, 6)[0], 5)
        self.assertEqual(record[10:42], b"A" * 20 + bytes(12))
        with self.assertRaises(ValueError):
            records.serialize(b"id", b"")


class AesBlobTest(unittest.TestCase):
    def test_round_trip_every_form(self):
        key = bytes(range(16))
        for version in (1, 2):
            # Short form up to 11 bytes, one and two full blocks, stealing.
            for size in list(range(0, 35)) + [100, 1000]:
                message = bytes((i * 7 + size) & 0xFF for i in range(size))
                blob = aesblob.encrypt(message, key, version, key_kind=2)
                self.assertEqual(len(blob), size + 22)
                self.assertEqual(blob[0], version)
                self.assertEqual(blob[1], 2 if version == 2 else 0)
                self.assertEqual(aesblob.decrypt(blob, key), message, (version, size))

    def test_refusals(self):
        key = hashlib.md5(b"secret").digest()
        blob = aesblob.encrypt_for_password(b"<x/>", "secret")
        self.assertEqual(aesblob.decrypt_for_password(blob, "secret"), b"<x/>")
        for bad, code in ((blob[:17], aesblob.ERROR_TOO_SHORT),
                          (blob[:18], aesblob.ERROR_CORRUPTION),
                          (b"\x03" + blob[1:], aesblob.ERROR_UNKNOWN_VERSION)):
            with self.assertRaises(aesblob.AesBlobError) as caught:
                aesblob.decrypt(bad, key)
            self.assertEqual(caught.exception.code, code)
        with self.assertRaises(aesblob.AesBlobError) as caught:
            aesblob.decrypt_for_password(blob, "other")
        self.assertEqual(caught.exception.code, aesblob.ERROR_CORRUPTION)
        # The key-kind byte of version 2 only selects the key.
        blob2 = aesblob.encrypt(b"message text", key, 2, key_kind=1)
        self.assertEqual(aesblob.decrypt(blob2[:1] + b"\x00" + blob2[2:], key), b"message text")

    def test_check_values(self):
        # With a fixed vector, the check values can be read back by hand.
        key = bytes(16)
        iv = bytes(range(100, 116))
        message = b"0123456789abcdef0123"
        cipher = aesblob._BlockCipher(key)
        for version, check in ((1, iv[:4]), (2, struct.pack("<I", __import__("zlib").crc32(message)))):
            blob = aesblob.encrypt(message, key, version, iv=iv)
            self.assertEqual(cipher.decrypt(blob[2:18]), iv)
            # Stream of 24 bytes: one full block, then the stolen block and 8 bytes.
            self.assertEqual(len(blob), 18 + 24)
            if version == 2:
                c1 = cipher.encrypt(bytes(a ^ b for a, b in zip(message[:16], iv)))
                last = message[16:] + check
                z = cipher.encrypt(bytes(a ^ b for a, b in zip(last, c1[:8])) + c1[8:])
                self.assertEqual(blob[18:], z + c1[:8])
            else:
                e1 = cipher.encrypt(message[:16])
                c1 = bytes(a ^ b for a, b in zip(e1, iv))
                t2 = bytes(a ^ b for a, b in zip(iv, message[:16]))
                last = message[16:] + check
                z = cipher.encrypt(bytes(a ^ b for a, b in zip(last, t2[:8])) + e1[8:])
                self.assertEqual(blob[18:], z + c1[:8])


class StartAndStopTest(unittest.TestCase):
    def test_port_printed_and_stop_on_closed_input(self):
        double = DoubleProcess()
        self.assertGreater(double.port, 0)
        connection = http.client.HTTPConnection("127.0.0.1", double.port, timeout=DEADLINE_SECONDS)
        connection.request("GET", "/hvas/p1_as/p1a/ping.xml")
        self.assertEqual(connection.getresponse().status, 200)
        connection.close()
        self.assertEqual(double.stop(), 0)


class SessionTest(DoubleTestCase):
    KEY = "01020304"

    def test_hand_computed_key_code_is_accepted_once(self):
        self.add_space("SPACE1", self.KEY)
        # The code's first byte equals the key's (giving 1), the code is one
        # byte shorter than the key (its last byte passes unchanged).
        self.control("settings", nextCodes=["010007", "a0a0a0a0"])
        session, code = self.login()
        self.assertEqual(code, "010007")
        self.assertTrue(session)
        by_hand = hashlib.md5(bytes([0x01, 0x02, 0x03 ^ 0x07, 0x04])).hexdigest().upper()
        self.assertEqual(self.key_code(self.KEY, code), by_hand)
        headers = {"P1Session": session, "P1KeyCode": by_hand, "Seek-Pos": "EOF"}
        path = "/srv/SPACE1/protolog/last.log"
        first = self.request("PUT", path, b"record", headers)
        self.assertEqual(first.status, 200)
        self.assertEqual(first.body, STATUS_OK)
        self.assertEqual(first.header("Content-Type"), "text/xml")
        self.assertEqual(first.header("P1NextCode"), "a0a0a0a0")
        again = self.request("PUT", path, b"record", headers)
        self.assertEqual((again.status, again.body), (403, b""))
        self.assertEqual(self.read_file("SPACE1", "protolog/last.log"), b"record")

    def test_refused_writes(self):
        self.add_space("SPACE1", self.KEY)
        path = "/srv/SPACE1/protolog/last.log"
        cases = {
            "same code again": lambda s, c: {"P1Session": s, "P1KeyCode": self.key_code(self.KEY, c)},
            "wrong code": lambda s, c: {"P1Session": s, "P1KeyCode": "0" * 32},
            "lower-case code": lambda s, c: {"P1Session": s, "P1KeyCode": self.key_code(self.KEY, c).lower()},
            "unknown session": lambda s, c: {"P1Session": "ff" * 16, "P1KeyCode": self.key_code(self.KEY, c)},
            "no session": lambda s, c: {"P1KeyCode": self.key_code(self.KEY, c)},
            "no key code": lambda s, c: {"P1Session": s},
        }
        for name, make in cases.items():
            with self.subTest(name):
                self.write_file("SPACE1", "protolog/last.log", b"")
                session, code = self.login()
                if name == "same code again":
                    accepted = self.request("PUT", path, b"x", dict(make(session, code), **{"Seek-Pos": "EOF"}))
                    self.assertEqual(accepted.status, 200)
                reply = self.request("PUT", path, b"y", dict(make(session, code), **{"Seek-Pos": "EOF"}))
                self.assertEqual((reply.status, reply.body), (403, b""))
                self.assertIsNone(reply.header("P1NextCode"))
                self.assertNotIn(b"y", self.read_file("SPACE1", "protolog/last.log"))

    def test_session_belongs_to_its_space(self):
        self.add_space("SPACE1", self.KEY)
        self.add_space("SPACE2", self.KEY)
        session, code = self.login("SPACE1", "/srv/SPACE1/data/anything")
        reply = self.request("PUT", "/srv/SPACE2/protolog/last.log", b"x", {
            "P1Session": session, "P1KeyCode": self.key_code(self.KEY, code), "Seek-Pos": "EOF"})
        self.assertEqual(reply.status, 403)


class ReadWriteTest(DoubleTestCase):
    def setUp(self):
        super().setUp()
        self.add_space()

    def test_append_block_read_and_store_rules(self):
        page = "/srv/SPACE1/protolog/last.log"
        blob = "/srv/SPACE1/data/blob1"
        ten = b"0123456789"
        # (name, files before, request, status, body, headers, files after)
        cases = [
            ("append to a new last.log", {}, ("PUT", page, b"abc", {"Seek-Pos": "EOF"}, None),
             200, STATUS_OK, {}, {"protolog/last.log": b"abc"}),
            ("append to an existing last.log", {"protolog/last.log": b"abc"},
             ("PUT", page, b"def", {"Seek-Pos": "EOF"}, None), 200, STATUS_OK, {},
             {"protolog/last.log": b"abcdef"}),
            ("append to the snapshot log", {"protolog/last.log": b"abc"},
             ("PUT", "/srv/SPACE1/snapshot/last.log", b"s", {"Seek-Pos": "EOF"}, None), 200, STATUS_OK, {},
             {"protolog/last.log": b"abc", "snapshot/last.log": b"s"}),
            ("append to a numbered page", {"protolog/3.log": b"abc"},
             ("PUT", "/srv/SPACE1/protolog/3.log", b"x", {"Seek-Pos": "EOF"}, None), 400, b"", {},
             {"protolog/3.log": b"abc"}),
            ("block without Seek-Pos restarts the blob", {"data/blob1": ten},
             ("PUT", blob, b"new", {}, None), 200, STATUS_OK, {}, {"data/blob1": b"new"}),
            ("block at the end", {"data/blob1": ten},
             ("PUT", blob, b"AB", {"Seek-Pos": "10"}, [("SeekPos", 10)]), 200, STATUS_OK, {},
             {"data/blob1": ten + b"AB"}),
            ("block inside", {"data/blob1": ten},
             ("PUT", blob, b"AB", {"Seek-Pos": "4"}, [("SeekPos", 4)]), 200, STATUS_OK, {},
             {"data/blob1": b"0123AB"}),
            ("block beyond the end", {"data/blob1": ten},
             ("PUT", blob, b"AB", {"Seek-Pos": "11"}, [("SeekPos", 11)]), 416, b"", {},
             {"data/blob1": ten}),
            ("block whose SeekPos item differs", {"data/blob1": ten},
             ("PUT", blob, b"AB", {"Seek-Pos": "10"}, [("SeekPos", 9)]), 400, b"", {},
             {"data/blob1": ten}),
            ("last block with the right MD5", {"data/blob1": ten},
             ("PUT", blob, b"AB", {"Seek-Pos": "10", "P1MD5Check": hashlib.md5(ten + b"AB").hexdigest()},
              [("SeekPos", 10)]), 200, STATUS_OK, {}, {"data/blob1": ten + b"AB"}),
            ("last block with a wrong MD5", {"data/blob1": ten},
             ("PUT", blob, b"AB", {"Seek-Pos": "10", "P1MD5Check": hashlib.md5(ten).hexdigest()},
              [("SeekPos", 10)]), 200, None, {}, {}),
            ("read all", {"protolog/3.log": ten}, ("READ", "/srv/SPACE1/protolog/3.log", 0, 0),
             200, ten, {"P1Length": "10", "Content-Type": "application/octet-stream"}, None),
            ("read inside", {"protolog/3.log": ten}, ("READ", "/srv/SPACE1/protolog/3.log", 2, 5),
             200, b"23456", {"P1Length": "10"}, None),
            ("read past the end to the end", {"data/blob1": ten}, ("READ", blob, 8, 5),
             200, b"89", {"P1Length": "10"}, None),
            ("read at the end", {"protolog/3.log": ten}, ("READ", "/srv/SPACE1/protolog/3.log", 10, 0),
             200, b"", {"P1Length": "10"}, None),
            ("read beyond the end", {"protolog/3.log": ten}, ("READ", "/srv/SPACE1/protolog/3.log", 11, 0),
             416, b"", {}, None),
            ("read a missing page", {}, ("READ", "/srv/SPACE1/protolog/4.log", 0, 0), 404, b"", {}, None),
            ("read a missing blob", {}, ("READ", blob, 0, 1), 404, b"", {}, None),
        ]
        for name, before, request, status, body, headers, after in cases:
            with self.subTest(name):
                self.control("reset")
                self.add_space()
                for path, data in before.items():
                    self.write_file("SPACE1", path, data)
                if request[0] == "READ":
                    reply = self.read(request[1], request[2], request[3])
                else:
                    method, path, data, extra, query = request
                    reply = self.write(method, path, data, extra, query)
                self.assertEqual(reply.status, status, reply.body)
                if body is not None:
                    self.assertEqual(reply.body, body)
                for header, value in headers.items():
                    self.assertEqual(reply.header(header), value)
                if after is not None:
                    files = {p: self.read_file("SPACE1", p) for p in set(before) | set(after)}
                    self.assertEqual({p: d for p, d in files.items() if d is not None}, after)

        # The wrong MD5 drops the blob with errorcode -2.
        self.write_file("SPACE1", "data/blob1", ten)
        reply = self.write("PUT", blob, b"AB", {"Seek-Pos": "10", "P1MD5Check": "0" * 32}, [("SeekPos", 10)])
        self.assertEqual(xml_values(reply.body)["errorcode"], "-2")
        self.assertIsNone(self.read_file("SPACE1", "data/blob1"))

    def test_blob_held_in_the_store(self):
        data = bytes(range(256)) * 4
        self.write_file("SPACE1", "data/big", data)
        self.control("held", id="SPACE1", name="big")
        self.write_file("SPACE1", "protolog/last.log", b"log")
        for offset, length in ((0, 1), (100, 50)):
            with self.subTest("probe %d %d" % (offset, length)):
                reply = self.read("/srv/SPACE1/data/big", offset, length)
                self.assertEqual(reply.status, 302)
                location = reply.header("Location")
                self.assertEqual(location, "http://127.0.0.1:%d/plain/SPACE1/big" % self.double.port)
        # Log pages are never redirected.
        self.assertEqual(self.read("/srv/SPACE1/protolog/last.log").body, b"log")
        store_cases = [
            ({"Range": "bytes=0-9"}, 206, data[:10], "bytes 0-9/1024"),
            ({"Range": "bytes=1000-"}, 206, data[1000:], "bytes 1000-1023/1024"),
            ({"Range": "bytes=1020-2000"}, 206, data[1020:], "bytes 1020-1023/1024"),
            ({}, 200, data, None),
            ({"Range": "bytes=1024-"}, 416, b"", "bytes */1024"),
        ]
        for headers, status, body, content_range in store_cases:
            with self.subTest(str(headers)):
                reply = self.request("GET", "/plain/SPACE1/big", headers=headers)
                self.assertEqual((reply.status, reply.body), (status, body))
                self.assertEqual(reply.header("Content-Range"), content_range)
        self.assertEqual(self.request("GET", "/plain/SPACE1/missing").status, 404)
        self.write_file("SPACE1", "data/other", b"x")
        self.assertEqual(self.request("GET", "/plain/SPACE1/other").status, 404)


class CommandTest(DoubleTestCase):
    def setUp(self):
        super().setUp()
        self.add_space()

    def test_remove(self):
        self.write_file("SPACE1", "data/blob1", b"x")
        reply = self.write("POST", "/srv/SPACE1/data/blob1", b"REMOVE")
        self.assertEqual((reply.status, reply.body), (200, STATUS_OK))
        self.assertIsNone(self.read_file("SPACE1", "data/blob1"))
        reply = self.write("POST", "/srv/SPACE1/data/blob1", b"REMOVE")
        self.assertEqual((reply.status, reply.body), (404, b""))

    def test_rename(self):
        last = "/srv/SPACE1/protolog/last.log"
        self.write_file("SPACE1", "protolog/last.log", b"page")
        reply = self.write("POST", last, b"RENAME\r\n7.log")
        self.assertEqual((reply.status, reply.body), (200, STATUS_OK))
        self.assertEqual(self.read_file("SPACE1", "protolog/7.log"), b"page")
        self.assertIsNone(self.read_file("SPACE1", "protolog/last.log"))
        reply = self.write("POST", last, b"RENAME\r\n8.log")
        self.assertEqual((reply.status, reply.body), (404, b""))
        self.write_file("SPACE1", "protolog/last.log", b"more")
        reply = self.write("POST", last, b"RENAME\r\n7.log")
        self.assertEqual(reply.status, 200)
        self.assertEqual(xml_values(reply.body)["errorcode"], "-1")
        self.assertEqual(self.read_file("SPACE1", "protolog/7.log"), b"page")
        self.assertEqual(self.read_file("SPACE1", "protolog/last.log"), b"more")
        reply = self.write("POST", last, b"RENAME\r\n../x")
        self.assertEqual(reply.status, 400)

    def test_delete_space(self):
        self.write_file("SPACE1", "data/blob1", b"x")
        session, code = self.login()
        reply = self.request("POST", "/srv/SPACE1/", b"DELETE", {
            "P1Session": session, "P1KeyCode": self.key_code("00112233445566778899aabbccddeeff", code)})
        self.assertEqual((reply.status, reply.body), (200, STATUS_OK))
        next_code = reply.header("P1NextCode")
        after = [
            self.request("POST", "/srv/SPACE1/", b"LOGIN\r\n"),
            self.read("/srv/SPACE1/data/blob1"),
            self.read("/srv/SPACE1/protolog/0.log"),
            self.request("PUT", "/srv/SPACE1/protolog/last.log", b"x", {
                "P1Session": session, "P1KeyCode": self.key_code("00112233445566778899aabbccddeeff", next_code),
                "Seek-Pos": "EOF"}),
            self.request("POST", "/srv/SPACE1/data/blob1", b"REMOVE"),
            self.request("POST", "/srv/SPACE1/", b"DELETE"),
        ]
        for reply in after:
            self.assertEqual(reply.status, 200)
            values = xml_values(reply.body)
            self.assertEqual((values["status"], values["errorcode"]), ("4", "-25010"))
        self.assertTrue(self.control("state")["spaces"]["SPACE1"]["deleted"])
        self.assertEqual(self.control("state")["spaces"]["SPACE1"]["files"], {})

    def test_unknown_space(self):
        reply = self.request("POST", "/srv/NOSPACE/", b"LOGIN\r\n")
        self.assertEqual(xml_values(reply.body)["errorcode"], "-25010")

    def test_ping_xml(self):
        self.control("settings", version="3.6.1")
        reply = self.request("GET", "/hvas/p1_as/p1a/ping.xml")
        self.assertEqual(reply.status, 200)
        values = xml_values(reply.body)
        self.assertEqual((values["intresult"], values["sver"]), ("0", "3.6.1"))


class EncryptedCommandTest(DoubleTestCase):
    PASSWORD = "kmps pass wörd"

    def setUp(self):
        super().setUp()
        self.control("settings", kmpsPassword=self.PASSWORD)

    def command(self, name, inner=""):
        return ("<?xml version='1.0' encoding='utf-8'?><kavrimond><version>1000</version><command>%s"
                "</command><requesttime>2026-01-02 03:04:05.678</requesttime>%s</kavrimond>" % (name, inner)
                ).encode("utf-8")

    def test_ping(self):
        reply = self.request("POST", "/srv", aesblob.encrypt_for_password(self.command("ping"), self.PASSWORD))
        self.assertEqual(reply.status, 200)
        self.assertTrue(reply.body)
        plain = aesblob.decrypt_for_password(reply.body, self.PASSWORD)
        self.assertEqual(ElementTree.fromstring(plain).tag, "kavrimond")
        self.assertEqual(self.journal()[-1]["command"], "ping")

    def test_newspace(self):
        title = "Plans <draft> & notes"
        body = self.command("newspace", "<space><title>%s</title><version>1.2.3</version></space>" % escape(title))
        reply = self.request("POST", "/srv/", aesblob.encrypt_for_password(body, self.PASSWORD))
        self.assertEqual(reply.status, 200)
        plain = aesblob.decrypt_for_password(reply.body, self.PASSWORD)
        url = ElementTree.fromstring(plain).findtext("spaceurl")
        entry = self.journal()[-1]
        self.assertEqual(entry["title"], title)
        spaces = self.control("state")["spaces"]
        self.assertEqual(list(spaces), [entry["space"]])
        space_id = entry["space"]
        self.assertEqual(url, "https://%s:%s@127.0.0.1:%d/srv" % (space_id, spaces[space_id]["key"], self.double.port))
        # The new Space answers logins.
        self.assertTrue(self.login(space_id)[0])

    def test_refused_bodies(self):
        cases = [
            ("another password", aesblob.encrypt_for_password(self.command("ping"), "other"), "-25104"),
            ("not a blob", b"ping", "-25104"),
            ("unescaped title", aesblob.encrypt_for_password(
                self.command("newspace", "<space><title>a < b & c</title></space>"), self.PASSWORD), "-25201"),
        ]
        for name, body, code in cases:
            with self.subTest(name):
                reply = self.request("POST", "/srv", body)
                self.assertEqual(reply.status, 200)
                self.assertEqual(xml_values(reply.body)["errorcode"], code)
        self.assertEqual(self.control("state")["spaces"], {})


class SandboxHostingTest(DoubleTestCase):
    """--kmpv3-spaces with the hosting service: the road a multi-agent
    sandbox's agents take to create a Space."""

    @classmethod
    def setUpClass(cls):
        cls.double = DoubleProcess(["--kmpv3-spaces"])

    @classmethod
    def tearDownClass(cls):
        cls.double.stop()

    def setUp(self):
        pass

    def test_hosting_newspace_makes_a_kmpv3_space(self):
        """The hosting service's "newspace" of a sandbox makes a KMPv3 Space
        too, under a km2 URL, as a multi-agent sandbox's agents create it."""
        sys.path.insert(0, os.path.join(os.path.dirname(HERE), "regserver"))
        import envelope
        hvpg, pair = HostingTest.client_pair(self)
        blocks = "".join(envelope.armour_tag(t, hvpg.export_public(k).decode("ascii"))
                         for t, k in (("publickey", pair.first), ("publickey2", pair.second)))
        key = self.control("hosting/key")
        server = hvpg.KeyPair()
        server.add_block(key["publickey"])
        server.add_block(key["publickey2"])
        body = "<enduser><deviceid>7</deviceid>" + blocks + "</enduser><space><title>Team</title></space>"
        reply = self.request("POST", "/hvas/p1_as/p1a/service.htm", server.encrypt(envelope.request("newspace", body)))
        root, result, _ = envelope.parse_reply(pair.decrypt(reply.body))
        self.assertEqual(result, 0)
        spid = [e for e in self.journal() if e.get("protocol") == "hosting"][-1]["space"]
        self.assertTrue(spid.isdigit(), spid)
        space_key = self.control("state")["spaces"][spid]["key"]
        self.assertEqual(root.findtext("spaceurl"), "km2://%s:%s@127.0.0.1:%d/srv" % (spid, space_key, self.double.port))
        self.assertIn(spid, self.control("kmpv3/state")["spaces"])


class SandboxStateTest(DoubleTestCase):
    """--state-file with --kmpv3-spaces, --kmps-password and --port: a Space
    made by "newspace" is a KMPv3 Space, and it is there again after a
    restart on the same port."""

    PASSWORD = "sandbox-pass"

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.options = ["--state-file", os.path.join(cls.folder.name, "host.state"), "--kmpv3-spaces",
                       "--kmps-password", cls.PASSWORD]
        cls.double = DoubleProcess(cls.options)

    @classmethod
    def tearDownClass(cls):
        cls.double.stop()
        cls.folder.cleanup()

    def setUp(self):
        pass

    def test_spaces_survive_a_restart(self):
        body = EncryptedCommandTest.command(self, "newspace", "<space><title>Sandbox</title></space>")
        reply = self.request("POST", "/srv", aesblob.encrypt_for_password(body, self.PASSWORD))
        plain = aesblob.decrypt_for_password(reply.body, self.PASSWORD)
        url = ElementTree.fromstring(plain).findtext("spaceurl")
        spid = self.journal()[-1]["space"]
        self.assertTrue(spid.isdigit(), spid)
        key = self.control("state")["spaces"][spid]["key"]
        self.assertEqual(url, "http://%s:%s@127.0.0.1:%d/srv" % (spid, key, self.double.port))
        self.write_file(spid, "protolog/last.log", b"record")
        port = self.double.port
        self.assertEqual(self.double.stop(), 0)

        type(self).double = DoubleProcess(self.options + ["--port", str(port)])
        self.assertEqual(self.double.port, port)
        spaces = self.control("state")["spaces"]
        self.assertEqual(list(spaces), [spid])
        self.assertEqual(spaces[spid]["key"], key)
        self.assertEqual(self.read_file(spid, "protolog/last.log"), b"record")
        # Still a KMPv3 Space: its control route knows it.
        self.control("kmpv3/nextmid", spid=int(spid), mid=5)


class SandboxBlobTest(DoubleTestCase):
    """--state-file keeps each blob's bytes once, in a file of its own in
    the folder beside it: a blob written before a restart reads the same
    after it, the state file does not grow with a blob's size, and a blob
    that goes takes its file with it."""

    KEY = "00112233445566778899aabbccddeeff"

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.state_file = os.path.join(cls.folder.name, "host.state")
        cls.blob_folder = cls.state_file + ".blobs"
        cls.double = DoubleProcess(["--state-file", cls.state_file])

    @classmethod
    def tearDownClass(cls):
        cls.double.stop()
        cls.folder.cleanup()

    def setUp(self):
        super().setUp()
        self.add_space("SPACE1", self.KEY)
        self.wait_for(lambda: self.blob_files() == [], "the files of the last test's blobs to go")

    def restart(self):
        self.assertEqual(self.double.stop(), 0)
        type(self).double = DoubleProcess(["--state-file", self.state_file])

    def blob_files(self):
        """The contents of the files in the blob folder, sorted."""
        contents = []
        for name in os.listdir(self.blob_folder):
            # The double may remove a blob's file between the listing and
            # the read: it is gone then.
            try:
                with open(os.path.join(self.blob_folder, name), "rb") as source:
                    contents.append(source.read())
            except FileNotFoundError:
                pass
        return sorted(contents)

    def put_block(self, name, data, offset=None, whole=None):
        """One block of a blob at `offset` (None: the blob restarts), the
        last one with the MD5 of `whole`."""
        headers = {} if offset is None else {"Seek-Pos": str(offset)}
        if whole is not None:
            headers["P1MD5Check"] = hashlib.md5(whole).hexdigest()
        reply = self.write("PUT", "/srv/SPACE1/data/" + name, data, headers,
                           None if offset is None else [("SeekPos", offset)])
        self.assertEqual((reply.status, reply.body), (200, STATUS_OK))

    def put_blocks(self, name, data):
        for offset in range(0, len(data), MIB):
            self.put_block(name, data[offset:offset + MIB], offset or None,
                           data if offset + MIB >= len(data) else None)

    def test_blob_written_in_blocks_reads_the_same_after_a_restart(self):
        data = os.urandom(3 * MIB + 123)
        self.put_blocks("big", data)
        # A block below the end cuts the rest; the blob goes on from there.
        self.put_block("big", data[MIB:MIB + 10], MIB)
        self.put_block("big", data[MIB + 10:], MIB + 10, data)
        self.put_blocks("held", data[:1000])
        self.control("held", id="SPACE1", name="held")
        self.restart()

        for offset, length in ((0, 0), (MIB - 5, 10), (3 * MIB, 1000)):
            with self.subTest("read %d %d" % (offset, length)):
                reply = self.read("/srv/SPACE1/data/big", offset, length)
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.body, data[offset:offset + length] if length else data[offset:])
                self.assertEqual(reply.header("P1Length"), str(len(data)))
        reply = self.request("GET", "/plain/SPACE1/held", headers={"Range": "bytes=10-19"})
        self.assertEqual((reply.status, reply.body), (206, data[10:20]))
        self.assertEqual(self.control("state")["spaces"]["SPACE1"]["files"]["data/big"],
                         {"size": len(data), "md5": hashlib.md5(data).hexdigest()})
        # Each blob's bytes once, the cut one's earlier file gone.
        self.assertEqual(self.blob_files(), sorted([data, data[:1000]]))

    def test_state_file_does_not_grow_with_a_blob(self):
        self.put_blocks("blob", os.urandom(1024))
        self.restart()
        small = os.path.getsize(self.state_file)
        data = os.urandom(8 * MIB)
        self.put_blocks("blob", data)
        self.restart()
        self.assertEqual(self.blob_files(), [data])
        self.assertLess(os.path.getsize(self.state_file), small + 256)

    def test_blob_that_goes_takes_its_file(self):
        first, second, third = os.urandom(1000), os.urandom(2000), os.urandom(3000)
        self.put_blocks("first", first)
        self.put_blocks("second", second)
        self.assertEqual(self.blob_files(), sorted([first, second]))
        reply = self.write("POST", "/srv/SPACE1/data/first", b"REMOVE")
        self.assertEqual(reply.status, 200)
        self.wait_for(lambda: self.blob_files() == [second], "the removed blob's file to go")
        # Written again from the start: the earlier bytes go.
        self.put_blocks("second", third)
        self.wait_for(lambda: self.blob_files() == [third], "the rewritten blob's earlier file to go")
        reply = self.write("POST", "/srv/SPACE1/", b"DELETE")
        self.assertEqual((reply.status, reply.body), (200, STATUS_OK))
        self.wait_for(lambda: self.blob_files() == [], "the deleted Space's blob files to go")

    def test_state_file_with_blobs_inline_loads(self):
        """The state file of the double before blobs had files of their
        own: the blobs move out into files, and read as before."""
        data = os.urandom(2 * MIB)
        space = store.Space("OLD1", self.KEY)
        space.files = {"data/blob": data, "protolog/last.log": b"log", "public/f/p": b"published"}
        space.held = {"data/blob"}
        self.double.stop()
        with open(self.state_file, "wb") as out:
            pickle.dump({"spaces": {"OLD1": space}}, out)
        type(self).double = DoubleProcess(["--state-file", self.state_file])

        self.assertEqual(self.request("GET", "/plain/OLD1/blob").body, data)
        self.assertEqual(self.read("/srv/OLD1/public/f/p").body, b"published")
        self.assertEqual(self.read("/srv/OLD1/protolog/last.log").body, b"log")
        self.assertEqual(self.blob_files(), sorted([data, b"published"]))
        self.assertLess(os.path.getsize(self.state_file), MIB)


class SandboxHostingKeyTest(DoubleTestCase):
    """--key-cache: a double started again with the same file answers with
    the hosting key its clients stored, in the same blocks (the same pin),
    and decrypts what they encrypt to it."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.options = ["--kmpv3-spaces", "--key-cache", os.path.join(cls.folder.name, "hosting.key")]
        cls.double = DoubleProcess(cls.options)

    @classmethod
    def tearDownClass(cls):
        cls.double.stop()
        cls.folder.cleanup()

    def setUp(self):
        pass

    def pin(self, key):
        return hashlib.sha256((key["publickey"] + key["publickey2"]).encode("utf-8")).hexdigest()

    def test_hosting_key_survives_a_restart(self):
        sys.path.insert(0, os.path.join(os.path.dirname(HERE), "regserver"))
        import envelope
        self.control("hosting/settings", name="sandbox-hosting")
        first = self.control("hosting/key")
        self.assertEqual(self.double.stop(), 0)

        type(self).double = DoubleProcess(self.options)
        self.control("hosting/settings", name="sandbox-hosting")
        again = self.control("hosting/key")
        self.assertEqual(again, first)
        self.assertEqual(self.pin(again), self.pin(first))
        reply = self.request("POST", "/hvas/p1_as/p1a/serverkey.htm", envelope.request(None))
        root, result, _ = envelope.parse_reply(reply.body)
        self.assertEqual(result, 0)
        self.assertEqual(root.findtext("publickey").strip(), first["publickey"].strip())

        # A "newspace" encrypted to the key of the first run opens.
        hvpg, pair = HostingTest.client_pair(self)
        blocks = "".join(envelope.armour_tag(t, hvpg.export_public(k).decode("ascii"))
                         for t, k in (("publickey", pair.first), ("publickey2", pair.second)))
        stored = hvpg.KeyPair()
        stored.add_block(first["publickey"])
        stored.add_block(first["publickey2"])
        body = "<enduser><deviceid>7</deviceid>" + blocks + "</enduser><space><title>Team</title></space>"
        reply = self.request("POST", "/hvas/p1_as/p1a/service.htm", stored.encrypt(envelope.request("newspace", body)))
        root, result, _ = envelope.parse_reply(pair.decrypt(reply.body))
        self.assertEqual(result, 0)
        self.assertTrue(root.findtext("spaceurl").startswith("km2://"))

        # Another name gets a key of its own, kept beside the first.
        self.control("hosting/settings", name="other-hosting")
        self.assertNotEqual(self.control("hosting/key")["publickey"], first["publickey"])


class FaultTest(DoubleTestCase):
    def setUp(self):
        super().setUp()
        self.add_space()
        self.write_file("SPACE1", "protolog/3.log", b"0123456789")

    def append(self, data=b"new"):
        return self.write("PUT", "/srv/SPACE1/protolog/last.log", data, {"Seek-Pos": "EOF"})

    def last_log(self):
        return self.read_file("SPACE1", "protolog/last.log")

    def test_status_faults(self):
        for status in (404, 413, 503):
            with self.subTest(status):
                self.control("faults", kind="putlog", action="status", status=status)
                reply = self.append()
                self.assertEqual((reply.status, reply.body), (status, b""))
                self.assertIsNone(self.last_log())
                self.assertEqual(self.append().status, 200)
                self.control("file", op="delete", id="SPACE1", path="protolog/last.log")

    def test_xml_faults(self):
        self.control("faults", kind="getlog", action="xml", errorcode=-25013, status=200)
        values = xml_values(self.read("/srv/SPACE1/protolog/3.log").body)
        self.assertEqual(values["errorcode"], "-25013")
        self.control("faults", kind="putlog", action="xml", errorcode=-25018,
                     restore={"restoreid": 7, "lastlog": 12, "logoffset": 4096})
        reply = self.append()
        values = xml_values(reply.body)
        self.assertEqual((values["status"], values["errorcode"], values["restoreid"], values["lastlog"],
                          values["logoffset"]), ("512", "-25018", "7", "12", "4096"))
        self.assertIsNone(self.last_log())
        self.control("faults", kind="putblob", action="xml", status=200,
                     verify={"filelength": 300, "md5offset": 256})
        reply = self.write("PUT", "/srv/SPACE1/data/b", b"x")
        values = xml_values(reply.body)
        self.assertEqual((values["errorcode"], values["filelength"], values["md5offset"]), ("-6", "300", "256"))
        self.assertIsNone(self.read_file("SPACE1", "data/b"))

    def test_space_flags(self):
        self.control("space/flags", id="SPACE1", flags=0x80)
        for reply in (self.request("POST", "/srv/SPACE1/", b"LOGIN\r\n"),
                      self.read("/srv/SPACE1/protolog/3.log")):
            values = xml_values(reply.body)
            self.assertEqual((values["status"], values["errorcode"]), ("128", "0"))
        self.control("space/flags", id="SPACE1", flags=0)
        self.assertEqual(self.read("/srv/SPACE1/protolog/3.log").body, b"0123456789")

    def test_drop_before_applying(self):
        self.control("faults", kind="putlog", action="drop")
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.append()
        self.assertIsNone(self.last_log())
        self.assertEqual(self.journal()[-1]["fault"], "drop")

    def test_drop_read_after_bytes(self):
        self.control("faults", kind="getlog", action="drop", afterBytes=4)
        with self.assertRaises(http.client.IncompleteRead) as caught:
            self.read("/srv/SPACE1/protolog/3.log")
        self.assertEqual(caught.exception.partial, b"0123")

    def test_stall_for_a_time(self):
        self.control("faults", kind="putlog", action="stall", seconds=0.3)
        started = time.monotonic()
        reply = self.append()
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(reply.status, 200)
        self.assertEqual(self.last_log(), b"new")

    def test_stall_until_the_client_closes(self):
        self.control("faults", kind="putlog", action="stall")
        session, code = self.login()
        key_code = self.key_code("00112233445566778899aabbccddeeff", code)
        raw = socket.create_connection(("127.0.0.1", self.double.port), timeout=DEADLINE_SECONDS)
        raw.sendall(("PUT /srv/SPACE1/protolog/last.log HTTP/1.1\r\nHost: 127.0.0.1\r\nSeek-Pos: EOF\r\n"
                     "P1Session: %s\r\nP1KeyCode: %s\r\nContent-Length: 3\r\n\r\nnew" % (session, key_code)).encode())
        self.wait_for(lambda: any(e["kind"] == "putlog" for e in self.journal()), "the stalled request")
        raw.close()
        self.wait_for(lambda: [e for e in self.journal() if e["kind"] == "putlog"][0]["closed"],
                      "the double to see the closed connection")
        self.assertIsNone(self.last_log())
        # The spent fault lets the next write through, with the same session's code.
        reply = self.request("PUT", "/srv/SPACE1/protolog/last.log", b"again",
                             {"P1Session": session, "P1KeyCode": key_code, "Seek-Pos": "EOF"})
        self.assertEqual(reply.status, 200)

    def test_hold_until_released(self):
        self.control("faults", kind="putlog", action="hold")
        session, code = self.login()
        key_code = self.key_code("00112233445566778899aabbccddeeff", code)
        raw = socket.create_connection(("127.0.0.1", self.double.port), timeout=DEADLINE_SECONDS)
        try:
            raw.sendall(("PUT /srv/SPACE1/protolog/last.log HTTP/1.1\r\nHost: 127.0.0.1\r\nSeek-Pos: EOF\r\n"
                         "P1Session: %s\r\nP1KeyCode: %s\r\nContent-Length: 3\r\n\r\nnew"
                         % (session, key_code)).encode())
            self.wait_for(lambda: self.control("state")["held"] == 1, "the held request")
            self.assertTrue([e for e in self.journal() if e["kind"] == "putlog"][0]["held"])
            # Nothing is applied while the request is held.
            self.assertIsNone(self.last_log())
            self.assertEqual(self.control("release"), {"released": 1})
            reply = raw.makefile("rb").readline()
            self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply)
        finally:
            raw.close()
        self.assertEqual(self.last_log(), b"new")
        self.assertEqual(self.control("state")["held"], 0)
        self.assertEqual(self.control("release"), {"released": 0})

    def test_hold_ends_when_the_client_closes(self):
        self.control("faults", kind="ping", action="hold")
        raw = socket.create_connection(("127.0.0.1", self.double.port), timeout=DEADLINE_SECONDS)
        raw.sendall(b"GET /hvas/p1_as/p1a/ping.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.wait_for(lambda: self.control("state")["held"] == 1, "the held request")
        raw.close()
        self.wait_for(lambda: self.control("state")["held"] == 0, "the double to see the closed connection")
        entry = [e for e in self.journal() if e["kind"] == "ping"][0]
        self.assertEqual((entry["closed"], entry["status"], entry["fault"]), (True, 0, "hold"))
        # The spent fault lets the next request through.
        self.assertEqual(self.request("GET", "/hvas/p1_as/p1a/ping.xml").status, 200)

    def test_html_page_and_log_redirect(self):
        self.control("faults", kind="getlog", action="html")
        reply = self.read("/srv/SPACE1/protolog/3.log")
        self.assertEqual(reply.status, 200)
        self.assertIn(b"<!DOCTYPE html>", reply.body[:1024])
        self.control("faults", kind="getlog", path="*/protolog/*", action="redirect")
        reply = self.read("/srv/SPACE1/protolog/3.log")
        self.assertEqual(reply.status, 302)
        self.assertTrue(reply.header("Location").endswith("/3.log"))

    def test_faults_after_the_write(self):
        self.control("faults", kind="putlog", action="drop", when="after")
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.append(b"one")
        self.assertEqual(self.last_log(), b"one")
        self.control("faults", kind="putlog", action="stall", seconds=0.1, when="after")
        self.assertEqual(self.append(b"two").status, 200)
        self.assertEqual(self.last_log(), b"onetwo")
        for action in ("status", "xml", "html"):
            with self.subTest(action):
                self.assertEqual(self.request("POST", "/_control/faults", json.dumps(
                    {"kind": "putlog", "action": action, "when": "after"}).encode()).status, 400)

    def test_no_fault_strikes_after_a_write_unless_set_to(self):
        for params in ({"action": "status", "status": 500}, {"action": "xml", "errorcode": -25012},
                     {"action": "drop"}, {"action": "stall", "seconds": 0.05}, {"action": "html"}):
            with self.subTest(params["action"]):
                self.control("file", op="delete", id="SPACE1", path="protolog/last.log")
                self.control("faults", kind="putlog", **params)
                try:
                    reply = self.append(b"x")
                except (http.client.HTTPException, ConnectionError):
                    reply = None
                stalled = params["action"] == "stall"
                self.assertEqual(self.last_log(), b"x" if stalled else None)
                if stalled:
                    self.assertEqual(reply.status, 200)

    def test_counted_faults_with_skip(self):
        self.control("faults", kind="get", action="status", status=500, count=2, skip=1)
        statuses = [self.read("/srv/SPACE1/protolog/3.log").status for _ in range(5)]
        self.assertEqual(statuses, [200, 500, 500, 200, 200])

    def test_random_faults_repeat_for_a_seed(self):
        seed = random.randrange(1 << 30)
        print("random fault seed:", seed, file=sys.stderr)

        def run():
            self.control("faults/clear")
            self.control("settings", seed=seed)
            self.control("faults", kind="getlog", action="status", status=503, probability=0.5, max=6)
            return [self.read("/srv/SPACE1/protolog/3.log").status for _ in range(40)]

        first = run()
        self.assertEqual(run(), first)
        self.assertLessEqual(first.count(503), 6)
        self.assertEqual(self.control("state")["faults"][0]["strikes"], first.count(503))

    def test_fault_by_path_and_space(self):
        self.add_space("SPACE2")
        self.write_file("SPACE2", "protolog/3.log", b"two")
        self.control("faults", kind="any", space="SPACE2", action="status", status=502, count=10)
        self.control("faults", kind="any", path="*/data/*", action="status", status=504, count=10)
        self.assertEqual(self.read("/srv/SPACE1/protolog/3.log").status, 200)
        self.assertEqual(self.read("/srv/SPACE2/protolog/3.log").status, 502)
        self.assertEqual(self.read("/srv/SPACE1/data/x").status, 504)

    def test_journal(self):
        self.read("/srv/SPACE1/protolog/3.log", 2, 3)
        entry = self.journal()[-1]
        self.assertEqual((entry["method"], entry["path"], entry["kind"], entry["space"], entry["status"]),
                         ("GET", "/srv/SPACE1/protolog/3.log", "getlog", "SPACE1", 200))
        self.assertIn(["SeekPos", "2"], entry["query"])
        self.assertEqual(entry["headers"]["Seek-Pos"], "2")
        self.append(b"12345")
        self.assertEqual(self.journal()[-1]["bodySize"], 5)
        self.control("journal/clear")
        self.assertEqual(self.journal(), [])


class RecordListingTest(DoubleTestCase):
    def test_page_with_a_damaged_record(self):
        self.add_space()
        first = records.serialize(b"G" * 32, b"first message")
        damaged = bytearray(records.serialize(b"H" * 32, b"second message"))
        damaged[50] ^= 0x40
        third = records.serialize(b"I" * 30, b"third")
        page = first + b"junk" + bytes(damaged) + third + b"\x01\x02"
        self.write_file("SPACE1", "protolog/0.log", page)
        pieces = self.control("records", id="SPACE1", path="protolog/0.log")["records"]
        kinds = [(p["kind"], p["offset"]) for p in pieces]
        d = len(first) + 4
        self.assertEqual(kinds, [("record", 0), ("junk", len(first)), ("damaged", d), ("junk", d + 1),
                                 ("record", d + len(damaged)), ("junk", d + len(damaged) + len(third))])
        self.assertIn("checksum", pieces[2]["reason"])
        self.assertEqual(pieces[0]["id"], "G" * 32)
        self.assertEqual(base64.b64decode(pieces[0]["data"]), b"first message")
        self.assertEqual(pieces[4]["id"], "I" * 30)
        self.assertEqual(pieces[4]["length"], 46 + 5)



class HostingTest(DoubleTestCase):
    """The hosting routes, with a client key made here."""

    def post_hosting(self, page, document):
        return self.request("POST", "/hvas/p1_as/p1a/" + page, document)

    def client_pair(self):
        sys.path.insert(0, os.path.join(os.path.dirname(HERE), "regserver"))
        import hvpg
        return hvpg, hvpg.KeyPair(hvpg.generate_dh("1#", "7::Alpha"), hvpg.generate_rsa("2#", "7::Alpha", 1024))

    def test_server_key_and_name(self):
        sys.path.insert(0, os.path.join(os.path.dirname(HERE), "regserver"))
        import envelope
        reply = self.post_hosting("serverkey.htm", envelope.request(None))
        root, result, _ = envelope.parse_reply(reply.body)
        self.assertEqual(result, 0)
        self.assertEqual(root.findtext("publickey").strip(), self.control("hosting/key")["publickey"].strip())
        reply = self.post_hosting("service.htm", envelope.request("getServerName"))
        root = ElementTree.fromstring(reply.body)
        self.assertEqual([c.tag for c in root], ["servername"])
        self.assertEqual(root.findtext("servername"), "HostOne")
        for action, check in (("tworoots", lambda r: len(list(r)) == 2),
                              ("child", lambda r: len(list(r.find("servername"))) == 1),
                              ("blank", lambda r: r.findtext("servername").strip() == "")):
            self.control("hosting/fault", command="getServerName", action=action)
            root = ElementTree.fromstring(self.post_hosting("service.htm", envelope.request("getServerName")).body)
            self.assertTrue(check(root), action)

    def test_newspace_and_statistics(self):
        sys.path.insert(0, os.path.join(os.path.dirname(HERE), "regserver"))
        import envelope
        hvpg, pair = self.client_pair()
        blocks = "".join(envelope.armour_tag(t, hvpg.export_public(k).decode("ascii"))
                         for t, k in (("publickey", pair.first), ("publickey2", pair.second)))
        key = self.control("hosting/key")
        server = hvpg.KeyPair()
        server.add_block(key["publickey"])
        server.add_block(key["publickey2"])
        body = "<enduser><deviceid>7</deviceid>" + blocks + "</enduser><space><title>T</title></space>"
        reply = self.post_hosting("service.htm", server.encrypt(envelope.request("newspace", body)))
        root, result, _ = envelope.parse_reply(pair.decrypt(reply.body))
        self.assertEqual(result, 0)
        url = root.findtext("spaceurl")
        self.assertTrue(url.startswith("km2://"))
        self.assertIn(url.split("://")[1].split(":")[0], self.control("state")["spaces"])

        body = ("<enduser><deviceid>7</deviceid>" + blocks + "</enduser><space><version>1</version>"
                "<list>a,b</list><meta>m</meta></space>")
        reply = self.post_hosting("service.htm", server.encrypt(envelope.request("getSpaceStatistic", body)))
        root, result, _ = envelope.parse_reply(pair.decrypt(reply.body))
        self.assertEqual(result, 0)
        self.assertEqual([s.findtext("id") for s in root.findall("space")], ["a", "b"])
        entries = [e for e in self.journal() if e.get("protocol") == "hosting"]
        self.assertEqual([e["command"] for e in entries], ["newspace", "getSpaceStatistic"])
        self.assertTrue(all(e["encrypted"] for e in entries))


if __name__ == "__main__":
    unittest.main(verbosity=2)
