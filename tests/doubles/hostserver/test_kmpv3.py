"""Self-tests of the KMPv3 side of the Host Server double, with requests
built by this file's own code (its own signing and trailer check)."""

import base64
import hashlib
import http.client
import json
import os
import pickle
import socket
import sys
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))

import kmpv3  # noqa: E402
import loopback  # noqa: E402
import records  # noqa: E402
import store  # noqa: E402

MIB = 1024 * 1024


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def sign(text, keys):
    """The "auth" of a command text ("getblob/B1/spid~7/.../ts~1700000000")."""
    return b64url(hashlib.sha256(text.encode("utf-8") + "".join(keys).encode("utf-8")).digest())


def command_text(command, segments, args, pv=True, ts=None):
    text = command + "".join("/" + s for s in segments) + "".join("/%s~%s" % (k, v) for k, v in args)
    if pv:
        text += "/pv~2"
    if ts is not None:
        text += "/ts~%d" % ts
    return text


class Double(loopback.DoubleProcess):
    offset = 0

    def __init__(self, arguments=()):
        super().__init__(os.path.join(HERE, "hostserver.py"), arguments)

    def request(self, method, path, body=None, headers=None):
        return super().request(method, urllib.parse.quote(path, safe="/~"), body, headers)

    def send(self, command, segments, args, keys, body=None, ts="now", pv=True, tamper=None):
        """(HTTP status, headers, envelope, trailer, content, auth) of one
        signed command."""
        if ts == "now":
            ts = int(time.time()) + self.offset
        text = command_text(command, segments, args, pv, ts)
        auth = sign(text, keys)
        if tamper:
            auth = tamper(auth)
        status, headers, raw = self.request("POST" if body is not None else "GET", "/srv/%s/auth~%s" % (text, auth),
                                            body)
        if headers.get("Content-Type") == "application/octet-stream" or status != 200:
            return status, headers, None, None, raw, auth
        head, _, content = raw.partition(b"\n\n")
        last = head.rfind(b"}")
        return status, headers, json.loads(head[:last + 1]), head[last + 1:].strip(), content, auth


def trailer_ok(raw_envelope_text, trailer, keys):
    return b64url(hashlib.sha256(raw_envelope_text + "".join(keys).encode()).digest()).encode() == trailer


class KmpV3Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.double = Double()

    @classmethod
    def tearDownClass(cls):
        cls.double.stop()

    def setUp(self):
        self.double.control("reset", {})
        self.double.control("settings", {"version": "3.7.2"})
        self.double.control("kmpv3/settings", {"clockOffset": 0})
        self.double.offset = 0
        self.double.control("kmpv3/space", {"spid": 7, "key": "K7"})

    def envelope_text(self, command, segments, args, keys, **kw):
        """The raw envelope and trailer as sent, for the trailer check."""
        ts = int(time.time())
        text = command_text(command, segments, args, True, ts)
        status, headers, raw = self.double.request("GET", "/srv/%s/auth~%s" % (text, sign(text, keys)))
        head, _, content = raw.partition(b"\n\n")
        last = head.rfind(b"}")
        return head[:last + 1], head[last + 1:].strip(), content

    def test_golden_signatures(self):
        self.assertEqual(sign(command_text("getblob", ["B1"], [("spid", 7), ("rid", 0), ("boff", 0),
                                                                ("dlen", 10485760)], True, 1700000000), ["K"]),
                         "bAdzIwobG24MuNOZyihKNXGrJ3pjWbWCJRMRNj4zOBk")
        self.assertEqual(sign(command_text("getblob", ["B1"], [("spid", 7), ("rid", 0), ("boff", 0),
                                                                ("dlen", 10485760)], True, None), ["K"]),
                         "lyKKsgpfNREAzsTRnLCC0dwAoNvhpJ3u3eOMTrrM6no")
        self.assertEqual(sign(command_text("getlog", ["protolog"], [
            ("spid", 7), ("rid", 0), ("lpos", "0_0"), ("mmod", 0), ("spid", 8), ("rid", -1), ("lpos", "3_1024")],
            True, 1700000000), ["K7", "K8"]), "aHmr62mA0MX_0rGPwfna_fEjX8QbMVsYJUjwn7-MR-w")

    def test_hand_built_getblob_with_the_golden_auth(self):
        self.double.control("reset", {})
        self.double.control("settings", {"version": "3.7.2"})
        self.double.control("kmpv3/space", {"spid": 7, "key": "K"})
        self.double.control("kmpv3/settings", {"clockOffset": 1700000000 - int(time.time())})
        self.double.offset = 1700000000 - int(time.time())
        blob = b"blob bytes"
        self.put_blob("B1", blob, keys=["K"])
        args = [("spid", 7), ("rid", 0), ("boff", 0), ("dlen", 10485760)]
        status, headers, _, _, data, auth = self.double.send("getblob", ["B1"], args, ["K"], ts=1700000000)
        self.assertEqual(auth, "bAdzIwobG24MuNOZyihKNXGrJ3pjWbWCJRMRNj4zOBk")
        self.assertEqual((status, data, headers.get("P1Length")), (200, blob, str(len(blob))))
        status, headers, envelope, trailer, _, _ = self.double.send(
            "getblob", ["B1"], args, ["K"], ts=1700000000, tamper=lambda a: a[:10] + ("x" if a[10] != "x" else "y")
            + a[11:])
        self.assertEqual((envelope["type"], envelope["err"], trailer), ("exception", -25012, b""))
        self.assertNotIn("K", json.dumps(envelope).replace("Kavrimond", ""))

    def test_log_record_vectors(self):
        self.assertEqual(records.hash_bytes(0, b"abc"), 0x6783)
        self.assertEqual(records.hash_bytes(0, b"abcdefghi"), 0xF6545569)
        self.assertEqual(records.checksum(b"abc", b"abc"), 0x1414)

    def put_log(self, data, spid=7, keys=("K7",), identifier=b"m1"):
        record = records.serialize(identifier, data)
        return self.double.send("putlog", ["protolog"], [("spid", spid), ("rid", 0), ("dlen", len(record)),
                                                         ("bmd5", hashlib.md5(record).hexdigest())],
                                list(keys), body=record), record

    def test_putlog_then_getlog(self):
        (status, _, envelope, _, _, _), record = self.put_log(b"first message")
        self.assertEqual(envelope["slist"][0]["npos"], "0_%d" % len(record))
        text, trailer, content = self.envelope_text("getlog", ["protolog"],
                                                    [("spid", 7), ("rid", 0), ("lpos", "0_0")], ["K7"])
        reply = json.loads(text)
        space = reply["slist"][0]
        self.assertEqual((reply["type"], reply["cont"], space["rlen"], space["npos"], space["mmod"]),
                         ("spaces", "getlog/data", len(record), "0_%d" % len(record), 0))
        self.assertEqual(content, record)
        # The trailer signs the envelope; "dlen" and "bmd5" bind the content.
        self.assertEqual((reply["dlen"], reply["bmd5"]), (len(record), hashlib.md5(record).hexdigest()))
        self.assertTrue(trailer_ok(text, trailer, ["K7"]))
        self.assertFalse(trailer_ok(text, trailer, ["K8"]))

    def test_content_damaged_after_signing(self):
        _, record = self.put_log(b"first message")
        for mode, damaged in (("flip", record[:-1] + bytes([record[-1] ^ 0xFF])), ("extra", record + b" "),
                              ("short", record[:-1])):
            with self.subTest(mode=mode):
                self.double.control("kmpv3/fault", {"command": "getlog", "action": "content", "mode": mode})
                text, trailer, content = self.envelope_text("getlog", ["protolog"],
                                                            [("spid", 7), ("rid", 0), ("lpos", "0_0")], ["K7"])
                reply = json.loads(text)
                self.assertTrue(trailer_ok(text, trailer, ["K7"]))
                self.assertEqual(content, damaged)
                self.assertEqual((reply["dlen"], reply["bmd5"]), (len(record), hashlib.md5(record).hexdigest()))

    def test_upload_reply_stating_its_length(self):
        (_, _, plain, _, _, _), first = self.put_log(b"first")
        self.assertNotIn("dlen", plain)
        self.double.control("kmpv3/fault", {"command": "putlog", "action": "uploadlength"})
        (status, _, envelope, trailer, content, _), record = self.put_log(b"second")
        self.assertEqual(status, 200)
        self.assertEqual((envelope["dlen"], envelope["bmd5"]), (len(record), hashlib.md5(record).hexdigest()))
        self.assertEqual(envelope["cont"], "putlog")
        self.assertEqual(content, b"")
        self.assertTrue(trailer_ok(json.dumps(envelope, separators=(",", ":")).encode(), trailer, ["K7"]))
        # The upload was taken as without the fault.
        self.assertEqual(envelope["slist"][0]["npos"], "0_%d" % (len(first) + len(record)))

    def test_getlog_for_a_missing_space_leaves_its_key_out(self):
        self.put_log(b"hello")
        text, trailer, content = self.envelope_text("getlog", ["protolog"], [
            ("spid", 9), ("rid", 0), ("lpos", "0_0"), ("spid", 7), ("rid", 0), ("lpos", "0_0")], ["K9", "K7"])
        reply = json.loads(text)
        self.assertEqual([o.get("err", 0) for o in reply["slist"]], [-25010, 0])
        self.assertTrue(trailer_ok(text, trailer, ["K7"]))

    def test_pages_and_the_byte_limit(self):
        self.double.control("kmpv3/settings", {"pageSize": 200, "getlogLimit": 120})
        written = [self.put_log(b"x" * 60, identifier=b"m%d" % i)[1] for i in range(4)]
        # 106-byte records: one page holds one record, the limit lets one through.
        npos = [self.double.control("kmpv3/state")["spaces"]["7"]["logs"]["protolog"][i]["page"] for i in range(4)]
        self.assertEqual(npos, [0, 1, 2, 3])
        status, _, envelope, _, content, _ = self.double.send("getlog", ["protolog"],
                                                              [("spid", 7), ("rid", 0), ("lpos", "0_0")], ["K7"])
        self.assertEqual((content, envelope["slist"][0]["npos"]), (written[0], "0_106"))
        status, _, envelope, _, content, _ = self.double.send("getlog", ["protolog"],
                                                              [("spid", 7), ("rid", 0), ("lpos", "0_106")], ["K7"])
        self.assertEqual((content, envelope["slist"][0]["npos"]), (written[1], "1_106"))

    def test_stale_ts_gives_the_time_lapse_exception(self):
        self.double.control("kmpv3/settings", {"clockOffset": 1000})
        status, _, envelope, trailer, _, _ = self.double.send("lenblob", ["B1"], [("spid", 7), ("rid", 0)], ["K7"])
        self.assertEqual((envelope["type"], envelope["err"], trailer), ("exception", -25019, b""))
        self.assertAlmostEqual(envelope["ts"], int(time.time()) + 1000, delta=60)
        self.double.offset = 1000
        status, _, envelope, _, _, _ = self.double.send("lenblob", ["B1"], [("spid", 7), ("rid", 0)], ["K7"])
        self.assertEqual(envelope["slist"][0]["flen"], 0)

    def test_unknown_command_and_arguments_out_of_order(self):
        for command, args in (("getblob", [("rid", 0), ("spid", 7), ("boff", 0), ("dlen", 1)]),
                              ("getblob", [("spid", 7), ("rid", 0), ("boff", 0)])):
            status, _, envelope, _, _, _ = self.double.send(command, ["B1"], args, ["K7"])
            self.assertEqual((envelope["type"], envelope["err"]), ("exception", -25014))

    def put_blob(self, name, data, keys=("K7",), chunk=10 * MIB):
        for offset in range(0, max(len(data), 1), chunk):
            piece = data[offset:offset + chunk]
            args = [("spid", 7), ("rid", 0), ("boff", offset), ("dlen", len(piece)),
                    ("bmd5", hashlib.md5(piece).hexdigest())]
            if offset + chunk >= len(data):
                args.append(("fmd5", hashlib.md5(data).hexdigest()))
            status, _, envelope, _, _, _ = self.double.send("putblob", [name], args, list(keys), body=piece)
            assert status == 200 and not envelope["slist"][0].get("err"), envelope

    def test_chunked_upload_resumes_after_a_dropped_connection(self):
        data = os.urandom(25 * MIB)
        chunks = [data[i:i + 10 * MIB] for i in range(0, len(data), 10 * MIB)]
        first = [("spid", 7), ("rid", 0), ("boff", 0), ("dlen", len(chunks[0])),
                 ("bmd5", hashlib.md5(chunks[0]).hexdigest())]
        status, _, envelope, _, _, _ = self.double.send("putblob", ["B2"], first, ["K7"], body=chunks[0])
        self.assertEqual(envelope["slist"][0].get("err", 0), 0)
        self.double.control("kmpv3/fault", {"command": "putblob", "action": "drop", "afterBodyBytes": 5 * MIB})
        second = [("spid", 7), ("rid", 0), ("boff", 10 * MIB), ("dlen", len(chunks[1])),
                  ("bmd5", hashlib.md5(chunks[1]).hexdigest())]
        with self.assertRaises((ConnectionError, http.client.HTTPException, socket.error)):
            self.double.send("putblob", ["B2"], second, ["K7"], body=chunks[1])
        status, _, envelope, _, _, _ = self.double.send("lenblob", ["B2"], [("spid", 7), ("rid", 0)], ["K7"])
        self.assertEqual(envelope["slist"][0]["flen"], 10 * MIB)
        self.double.send("putblob", ["B2"], second, ["K7"], body=chunks[1])
        last = [("spid", 7), ("rid", 0), ("boff", 20 * MIB), ("dlen", len(chunks[2])),
                ("bmd5", hashlib.md5(chunks[2]).hexdigest()), ("fmd5", hashlib.md5(data).hexdigest())]
        status, _, envelope, _, _, _ = self.double.send("putblob", ["B2"], last, ["K7"], body=chunks[2])
        self.assertEqual(envelope["slist"][0].get("err", 0), 0)
        blob = self.double.control("kmpv3/state")["spaces"]["7"]["blobs"]["B2"]
        self.assertEqual((blob["size"], blob["md5"], blob["complete"]),
                         (len(data), hashlib.md5(data).hexdigest(), True))

    def test_wrong_chunk_and_file_md5(self):
        piece = b"chunk"
        status, _, envelope, _, _, _ = self.double.send(
            "putblob", ["B3"], [("spid", 7), ("rid", 0), ("boff", 0), ("dlen", 5), ("bmd5", "0" * 32)], ["K7"],
            body=piece)
        self.assertEqual(envelope["slist"][0]["err"], -2)
        status, _, envelope, _, _, _ = self.double.send(
            "putblob", ["B3"], [("spid", 7), ("rid", 0), ("boff", 0), ("dlen", 5),
                                ("bmd5", hashlib.md5(piece).hexdigest()), ("fmd5", "1" * 32)], ["K7"], body=piece)
        self.assertEqual(envelope["slist"][0]["err"], -3)
        self.assertNotIn("B3", self.double.control("kmpv3/state")["spaces"]["7"]["blobs"])

    def test_getblob_ranges_and_the_plain_hand_over(self):
        data = bytes(range(256)) * 40
        self.put_blob("B4", data)
        status, headers, _, _, part, _ = self.double.send("getblob", ["B4"], [("spid", 7), ("rid", 0),
                                                                             ("boff", 100), ("dlen", 50)], ["K7"])
        self.assertEqual((part, headers["Content-Range"], headers["P1Length"]),
                         (data[100:150], "bytes 100-149/%d" % len(data), str(len(data))))
        status, _, envelope, _, _, _ = self.double.send("getblob", ["B5"], [("spid", 7), ("rid", 0), ("boff", 0),
                                                                            ("dlen", 50)], ["K7"])
        self.assertEqual(envelope["slist"][0]["err"], -25015)
        self.double.control("kmpv3/fault", {"command": "getblob", "action": "loc"})
        status, headers, envelope, _, _, _ = self.double.send("getblob", ["B4"], [("spid", 7), ("rid", 0),
                                                                                  ("boff", 0), ("dlen", 50)], ["K7"])
        location = urllib.parse.urlsplit(envelope["slist"][0]["loc"])
        self.assertEqual(location.path, "/plain/7/B4")
        status, headers, body = self.double.request("GET", location.path, headers={"Range": "bytes=10-19"})
        self.assertEqual((status, body, headers["Content-Range"]), (206, data[10:20], "bytes 10-19/%d" % len(data)))
        status, _, _ = self.double.request("GET", location.path, headers={"Range": "bytes=%d-" % (len(data) + 5)})
        self.assertEqual(status, 416)

    def meta_upload(self, command, gid, record, mtyp=1):
        return self.double.send(command, [gid], [("spid", 7), ("rid", 0), ("mtyp", mtyp), ("dlen", len(record)),
                                                 ("bmd5", hashlib.md5(record).hexdigest())], ["K7"], body=record)

    def test_meta_records(self):
        status, headers, envelope, _, content, _ = self.meta_upload("newmeta", "g1", b"lock one")
        written = json.loads(content)
        self.assertEqual((envelope["cont"], headers["Content-Type"], written[0]["gid"],
                          base64.b64decode(written[0]["data"])), ("newmeta/json", "application/json", "g1",
                                                                  b"lock one"))
        status, _, envelope, _, _, _ = self.meta_upload("newmeta", "g1", b"again")
        self.assertEqual(envelope["slist"][0]["err"], -25014)
        self.meta_upload("newmeta", "g2", b"lock two")
        self.meta_upload("putmeta", "g3", b"lock three")
        status, _, _, _, content, _ = self.double.send("getmeta", [], [("spid", 7), ("rid", 0), ("mtyp", 1),
                                                                       ("mid", written[0]["mid"]), ("mlim", 1)],
                                                       ["K7"])
        self.assertEqual([r["gid"] for r in json.loads(content)], ["g2"])
        status, _, envelope, _, _, _ = self.double.send("getlog", ["protolog"], [("spid", 7), ("rid", 0),
                                                                                 ("lpos", "0_0"), ("mmod", 0)], ["K7"])
        mmod = envelope["slist"][0]["mmod"]
        self.assertEqual((mmod, [m["gid"] for m in envelope["slist"][0]["meta"]]), (3, ["g1", "g2", "g3"]))
        status, _, envelope, _, _, _ = self.double.send("getlog", ["protolog"], [("spid", 7), ("rid", 0),
                                                                                 ("lpos", "0_0"), ("mmod", mmod)],
                                                        ["K7"])
        self.assertNotIn("meta", envelope["slist"][0])
        self.double.send("delmeta", ["g1"], [("spid", 7), ("rid", 0)], ["K7"])
        status, _, envelope, _, _, _ = self.double.send("getlog", ["protolog"], [("spid", 7), ("rid", 0),
                                                                                 ("lpos", "0_0"), ("mmod", mmod)],
                                                        ["K7"])
        self.assertEqual((envelope["slist"][0]["mmod"], len(envelope["slist"][0]["meta"])), (4, 2))

    def test_old_hosts_get_json_content_without_the_json_type(self):
        self.double.control("settings", {"version": "3.6.2"})
        status, headers, envelope, _, content, _ = self.meta_upload("newmeta", "g1", b"x")
        self.assertNotEqual(headers["Content-Type"], "application/json")
        self.assertEqual(json.loads(content)[0]["gid"], "g1")

    def space_statistics(self, spids):
        """The root of the plain "GetSpaceStatistik" reply for the spids."""
        request = ("<?xml version='1.0' encoding='UTF-8' ?><kavrimond><version>1000</version>"
                   "<command>GetSpaceStatistik</command><requesttime>2026-12-14 12:00:00.00</requesttime>"
                   "<space><version>1.0.0.1</version><list>%s</list></space></kavrimond>" % spids).encode()
        status, _, body = self.double.request("POST", "/", request)
        self.assertEqual(status, 200)
        return ElementTree.fromstring(body)

    def test_space_statistics(self):
        self.double.control("kmpv3/settings", {"host": {"pfreq": 60, "sfact": 3, "scp": True, "pubpre": ""}})
        self.double.control("kmpv3/statistics", {"spid": 7, "values": {
            "sstat": 0, "sowner": "ann", "ddiscl": 1000, "ddiscu": 2000, "meta": {"1": {"mid": 4, "mage": 60,
                                                                                   "mq": 1}}}})
        root = self.space_statistics("7,8")
        self.assertEqual((root.tag, root.findtext("host/sver"), root.findtext("host/pfreq"),
                          root.findtext("host/scp"), root.find("host/pubpre") is not None),
                         ("kavrimond", "3.7.2", "60", "true", True))
        spaces = root.findall("spacelist/space")
        self.assertEqual([s.findtext("sid") for s in spaces], ["7"])
        self.assertEqual((spaces[0].findtext("ddiscu"), spaces[0].findtext("meta/m/val"),
                          spaces[0].findtext("meta/m/mid")), ("2000", "1", "4"))

    def test_default_quota_until_a_test_sets_statistics(self):
        def depot():
            space = self.space_statistics("7").find("spacelist/space")
            return space.findtext("ddiscl"), space.findtext("ddiscu")

        # As a real server: a quota from the start, and the bytes the Space holds.
        self.assertEqual(depot(), (str(10 * 1024 ** 3), "0"))
        _, record = self.put_log(b"counted against the quota")
        self.assertEqual(depot(), (str(10 * 1024 ** 3), str(len(record))))
        # Set figures are reported as they are, without the default beside them.
        self.double.control("kmpv3/statistics", {"spid": 7, "values": {"ddiscl": 1000, "ddiscu": 990}})
        self.assertEqual(depot(), ("1000", "990"))
        self.double.control("kmpv3/statistics", {"spid": 7, "values": {"sowner": "ann"}})
        self.assertEqual(depot(), (None, None))
        # null: the server's own figures again.
        self.double.control("kmpv3/statistics", {"spid": 7, "values": None})
        self.assertEqual(depot(), (str(10 * 1024 ** 3), str(len(record))))

    def test_space_deletion(self):
        self.double.send("delspace", [], [("spid", 7), ("rid", 0)], ["K7"])
        status, _, envelope, trailer, _, _ = self.double.send("lenblob", ["B1"], [("spid", 7), ("rid", 0)], ["K7"])
        self.assertEqual(envelope["slist"][0]["err"], -25010)
        self.assertTrue(self.double.control("kmpv3/state")["spaces"]["7"]["deleted"])

    def test_faults(self):
        lenblob = (["B1"], [("spid", 7), ("rid", 0)])
        cases = [
            ({"action": "status", "status": 503}, lambda r: r[0] == 503),
            ({"action": "redirect"}, lambda r: r[0] == 302 and r[1]["Location"].startswith("/srv/lenblob/B1/")),
            ({"action": "pib", "lines": 2}, lambda r: r[2].startswith(b"#pib=0\n#pib=1\n{")),
            ({"action": "wrongauth"}, lambda r: json.loads(r[2][:r[2].rfind(b"}") + 1])["auth"] != r[3]),
            ({"action": "trailer", "mode": "missing"}, lambda r: r[2].endswith(b"}")),
            ({"action": "exception", "err": -25016, "stat": 16},
             lambda r: json.loads(r[2]) == {"type": "exception", "err": -25016, "stat": 16}),
            ({"action": "flags", "stat": 16, "err": -25016},
             lambda r: json.loads(r[2].split(b"\n")[0])["slist"][0]["stat"] == 16),
            ({"action": "restore", "rid": 5, "rpos": "2_0"},
             lambda r: json.loads(r[2].split(b"\n")[0])["slist"][0]["rid"] == 5),
        ]
        for fault, check in cases:
            with self.subTest(fault=fault["action"]):
                self.double.control("kmpv3/fault", dict(fault, command="lenblob"))
                text = command_text("lenblob", lenblob[0], lenblob[1], True, int(time.time()))
                auth = sign(text, ["K7"])
                status, headers, raw = self.double.request("GET", "/srv/%s/auth~%s" % (text, auth))
                self.assertTrue(check((status, headers, raw, auth)), raw)
                self.assertEqual(self.double.control("journal")["requests"][-1]["fault"], fault["action"])

    def test_url_and_body_limits(self):
        self.double.control("kmpv3/fault", {"command": "*", "action": "status", "status": 502, "minUrl": 255,
                                            "count": 5})
        status = self.double.send("lenblob", ["B" * 10], [("spid", 7), ("rid", 0)], ["K7"])[0]
        self.assertEqual(status, 200)
        status = self.double.send("lenblob", ["B" * 250], [("spid", 7), ("rid", 0)], ["K7"])[0]
        self.assertEqual(status, 502)
        self.double.control("kmpv3/faults/clear", {})
        self.double.control("kmpv3/fault", {"command": "putblob", "action": "status", "status": 413,
                                            "minBody": 1000})
        piece = b"y" * 2000
        status = self.double.send("putblob", ["B6"], [("spid", 7), ("rid", 0), ("boff", 0), ("dlen", len(piece)),
                                                      ("bmd5", hashlib.md5(piece).hexdigest())], ["K7"],
                                  body=piece)[0]
        self.assertEqual(status, 413)

    def test_put_verify_timeout_applies_the_chunk(self):
        self.double.control("kmpv3/fault", {"command": "putblob", "action": "putverify"})
        piece = b"z" * 100
        status, _, envelope, _, _, _ = self.double.send(
            "putblob", ["B7"], [("spid", 7), ("rid", 0), ("boff", 0), ("dlen", 100),
                                ("bmd5", hashlib.md5(piece).hexdigest())], ["K7"], body=piece)
        self.assertEqual(envelope["slist"][0]["err"], -6)
        self.assertEqual(self.double.send("lenblob", ["B7"], [("spid", 7), ("rid", 0)], ["K7"])[2]["slist"][0]["flen"],
                         100)

    def test_getlog_objects_edited_by_a_fault(self):
        self.put_log(b"hello")
        self.double.control("kmpv3/fault", {"command": "getlog", "action": "objects", "edits": {
            "7": {"err": -25016, "rlen": 5, "data": base64.b64encode(b"abcde").decode(), "npos": None}}})
        text, trailer, content = self.envelope_text("getlog", ["protolog"],
                                                    [("spid", 7), ("rid", 0), ("lpos", "0_0")], ["K7"])
        space = json.loads(text)["slist"][0]
        self.assertEqual((space["err"], space["rlen"], "npos" in space, content), (-25016, 5, False, b"abcde"))
        self.assertTrue(trailer_ok(text, trailer, ["K7"]))

    def test_skipped_fault_bad_md5_and_empty_list(self):
        self.double.control("kmpv3/fault", {"command": "putblob", "action": "badmd5", "skip": 1})
        piece = b"q" * 50
        args = [("spid", 7), ("rid", 0), ("boff", 0), ("dlen", 50), ("bmd5", hashlib.md5(piece).hexdigest())]
        envelope = self.double.send("putblob", ["B8"], args, ["K7"], body=piece)[2]
        self.assertEqual(envelope["slist"][0].get("err", 0), 0)
        envelope = self.double.send("putblob", ["B9"], args, ["K7"], body=piece)[2]
        self.assertEqual(envelope["slist"][0]["err"], -2)
        self.assertNotIn("B9", self.double.control("kmpv3/state")["spaces"]["7"]["blobs"])
        self.double.control("kmpv3/fault", {"command": "newsnap", "action": "emptylist"})
        _, _, envelope, _, content, _ = self.double.send("newsnap", [], [("spid", 7), ("rid", 0)], ["K7"])
        self.assertEqual((envelope["cont"], json.loads(content)), ("newsnap/json", []))
        self.assertEqual(len(self.double.control("kmpv3/state")["spaces"]["7"]["snapshots"]), 1)

    def test_fault_on_every_nth_request(self):
        self.double.control("kmpv3/fault", {"command": "lenblob", "action": "status", "status": 503,
                                            "every": 3, "count": 2})
        statuses = [self.double.send("lenblob", ["B1"], [("spid", 7), ("rid", 0)], ["K7"])[0] for _ in range(8)]
        self.assertEqual(statuses, [503, 200, 200, 503, 200, 200, 200, 200])

    def test_held_reply_is_applied_but_never_sent(self):
        self.double.control("journal/clear", {})
        self.double.control("kmpv3/fault", {"command": "putlog", "action": "hold"})
        record = records.serialize(b"held", b"kept back")
        text = command_text("putlog", ["protolog"], [("spid", 7), ("rid", 0), ("dlen", len(record)),
                                                     ("bmd5", hashlib.md5(record).hexdigest())], True,
                            int(time.time()) + self.double.offset)
        path = urllib.parse.quote("/srv/%s/auth~%s" % (text, sign(text, ["K7"])), safe="/~")
        client = socket.create_connection((self.double.host, self.double.port), timeout=120)
        client.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (path.encode(), len(record))
                       + record)
        deadline = time.monotonic() + 60
        entry = {}
        while not entry.get("held") and time.monotonic() < deadline:
            # On a loaded machine the first looks may come before the double
            # has read the request at all: its journal is still empty.
            held = [e for e in self.double.control("journal")["requests"] if e.get("command") == "putlog"]
            entry = held[-1] if held else {}
            if not entry.get("held"):
                time.sleep(0.02)
        self.assertEqual((entry.get("held"), entry.get("status")), (True, 200))
        client.setblocking(False)
        with self.assertRaises(BlockingIOError):
            client.recv(1)
        client.close()
        ids = [e["id"] for e in self.double.control("kmpv3/state")["spaces"]["7"]["logs"]["protolog"]]
        self.assertIn("held", ids)

    def test_waiting_command_is_applied_once_released(self):
        self.double.control("journal/clear", {})
        self.double.control("kmpv3/fault", {"command": "putlog", "action": "wait"})
        record = records.serialize(b"waited", b"applied later")
        text = command_text("putlog", ["protolog"], [("spid", 7), ("rid", 0), ("dlen", len(record)),
                                                     ("bmd5", hashlib.md5(record).hexdigest())], True,
                            int(time.time()) + self.double.offset)
        path = urllib.parse.quote("/srv/%s/auth~%s" % (text, sign(text, ["K7"])), safe="/~")
        client = socket.create_connection((self.double.host, self.double.port), timeout=120)
        try:
            client.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                           % (path.encode(), len(record)) + record)
            deadline = time.monotonic() + 60
            while self.double.control("state")["held"] != 1 and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(self.double.control("state")["held"], 1)
            # Nothing is applied while the command waits.
            logs = self.double.control("kmpv3/state")["spaces"]["7"]["logs"].get("protolog", [])
            self.assertNotIn("waited", [e["id"] for e in logs])
            self.assertEqual(self.double.control("release", {}), {"released": 1})
            reply = client.makefile("rb").readline()
            self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply)
        finally:
            client.close()
        ids = [e["id"] for e in self.double.control("kmpv3/state")["spaces"]["7"]["logs"]["protolog"]]
        self.assertIn("waited", ids)
        self.assertEqual(self.double.control("state")["held"], 0)

    def test_next_meta_record_number(self):
        self.double.control("kmpv3/nextmid", {"spid": 7, "mid": "9223372036854775807"})
        _, _, _, _, content, _ = self.meta_upload("newmeta", "g9", b"big")
        self.assertIn(b'"mid":9223372036854775807', content)

    def test_publishing(self):
        data = b"published" * 100
        pub = ["src.bin", "report.pdf"]
        user_password = b64url(b":secret")
        chunks = [data[:500], data[500:]]
        for offset, piece in ((0, chunks[0]), (500, chunks[1])):
            args = [("spid", 7), ("rid", 0), ("k", b64url(b"key")), ("boff", offset), ("dlen", len(piece)),
                    ("bmd5", hashlib.md5(piece).hexdigest())]
            if offset == 0 or offset + len(piece) == len(data):
                args += [("expi", 1900000000), ("u_p", user_password)]
            if offset + len(piece) == len(data):
                args.append(("fmd5", hashlib.md5(data).hexdigest()))
            status, _, envelope, _, _, _ = self.double.send("putpub", pub, args, ["K7"], body=piece)
            self.assertEqual(envelope["slist"][0].get("err", 0), 0)
        public = self.double.control("kmpv3/state")["spaces"]["7"]["public"]["public/src.bin/report.pdf"]
        self.assertEqual((public["size"], public["complete"]), (len(data), True))
        self.assertEqual([(c["expi"], c["u_p"]) for c in public["chunks"]],
                         [("1900000000", ":secret"), ("1900000000", ":secret")])
        status, _, envelope, _, _, _ = self.double.send("puburl", pub, [("spid", 7), ("rid", 0)], ["K7"])
        short = envelope["slist"][0]["url"]
        self.assertNotIn("/", short)
        self.assertEqual(self.double.control("kmpv3/state")["spaces"]["7"]["shortPaths"],
                         {short: "public/src.bin/report.pdf"})
        self.double.send("delpub", pub, [("spid", 7), ("rid", 0)], ["K7"])
        self.assertEqual(self.double.control("kmpv3/state")["spaces"]["7"]["public"], {})
        self.assertEqual(self.double.control("kmpv3/state")["spaces"]["7"]["shortPaths"], {})

    def test_snapshots_clean_up_and_changes(self):
        self.put_log(b"event")
        status, _, _, _, content, _ = self.double.send("newsnap", [], [("spid", 7), ("rid", 0)], ["K7"])
        snapshot = json.loads(content)[0]
        self.assertEqual((snapshot["snid"], snapshot["logp"], snapshot["slogp"]), (1, "0_51", "0_0"))
        self.double.send("modisnap", [], [("spid", 7), ("rid", 0), ("snq", 1), ("snfreq", 3600)], ["K7"])
        status, _, _, _, content, _ = self.double.send("listsnap", [], [("spid", 7), ("rid", 0)], ["K7"])
        self.assertEqual([s["snid"] for s in json.loads(content)], [1])
        self.double.send("delsnap", [], [("spid", 7), ("rid", 0), ("snid", 1)], ["K7"])
        status, _, _, _, content, _ = self.double.send("initclup", [], [("spid", 7), ("rid", 0)], ["K7"])
        self.assertEqual(json.loads(content), {"logp": "0_51", "slogp": "0_0"})
        self.double.control("kmpv3/changes", {"spid": 7, "changes": [{"chid": 1, "what": "owner"}]})
        status, _, _, _, content, _ = self.double.send("listchng", [], [("spid", 7), ("rid", 0)], ["K7"])
        self.assertEqual(json.loads(content), [{"chid": 1, "what": "owner"}])
        status, _, _, _, content, _ = self.double.send("optmeta", [], [("spid", 7), ("mtyp", 1)], ["K7"])
        self.assertEqual(json.loads(content), {"mq": False, "mage": 0})
        self.double.send("optmeta", [], [("spid", 7), ("mtyp", 1), ("mq", 1), ("mage", 90)], ["K7"])
        state = self.double.control("kmpv3/state")["spaces"]["7"]
        self.assertEqual((state["snapshots"], state["snapshotSettings"], state["metaOptions"]["1"]),
                         ([], {"snq": 1, "snfreq": 3600}, {"mq": True, "mage": 90}))

    def test_journal(self):
        self.double.control("journal/clear", {})
        self.double.send("lenblob", ["B1"], [("spid", 7), ("rid", 0)], ["K7"])
        entry = self.double.control("journal")["requests"][-1]
        self.assertEqual((entry["protocol"], entry["command"], entry["spids"], entry["auth"], entry["ts"],
                          entry["pv"], entry["status"]), ("kmpv3", "lenblob", ["7"], True, True, True, 200))



class KmpV3StateFileTest(unittest.TestCase):
    """--state-file with chunked uploads: each blob's bytes in a file of
    its own beside the state file, there again after a restart; loading
    keeps no blob whose file lost bytes and cuts back bytes no saved state
    named."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.state_file = os.path.join(cls.folder.name, "host.state")
        cls.blob_folder = cls.state_file + ".blobs"
        cls.double = Double(["--state-file", cls.state_file])

    @classmethod
    def tearDownClass(cls):
        cls.double.stop()
        cls.folder.cleanup()

    def setUp(self):
        self.double.control("reset", {})
        self.double.control("kmpv3/space", {"spid": 7, "key": "K7"})
        self.wait_for_files([], "the files of the last test's blobs to go")

    def restart(self):
        self.double.stop()
        type(self).double = Double(["--state-file", self.state_file])

    def blob_files(self):
        """{file name: content} of the blob folder."""
        files = {}
        for name in os.listdir(self.blob_folder):
            # The double may remove a blob's file between the listing and
            # the read: it is gone then.
            try:
                with open(os.path.join(self.blob_folder, name), "rb") as source:
                    files[name] = source.read()
            except FileNotFoundError:
                pass
        return files

    def wait_for_files(self, contents, what):
        deadline = time.monotonic() + 120
        while sorted(self.blob_files().values()) != sorted(contents):
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.02)

    def file_of(self, content):
        return os.path.join(self.blob_folder, next(n for n, d in self.blob_files().items() if d == content))

    def put_chunk(self, name, data, offset, chunk, whole=None):
        piece = data[offset:offset + chunk]
        args = [("spid", 7), ("rid", 0), ("boff", offset), ("dlen", len(piece)),
                ("bmd5", hashlib.md5(piece).hexdigest())]
        if whole is not None:
            args.append(("fmd5", hashlib.md5(whole).hexdigest()))
        status, _, envelope, _, _, _ = self.double.send("putblob", [name], args, ["K7"], body=piece)
        self.assertEqual((status, envelope["slist"][0].get("err", 0)), (200, 0))

    def get_blob(self, name, offset=0, length=0):
        """(err, bytes) of a getblob."""
        status, _, envelope, _, content, _ = self.double.send(
            "getblob", [name], [("spid", 7), ("rid", 0), ("boff", offset), ("dlen", length)], ["K7"])
        self.assertEqual(status, 200)
        return (envelope["slist"][0]["err"], None) if envelope else (0, content)

    def blobs(self):
        return self.double.control("kmpv3/state")["spaces"]["7"]["blobs"]

    def length(self, name):
        _, _, envelope, _, _, _ = self.double.send("lenblob", [name], [("spid", 7), ("rid", 0)], ["K7"])
        return envelope["slist"][0]["flen"]

    def test_chunked_blobs_download_after_a_restart(self):
        whole, partial = os.urandom(3 * MIB + 77), os.urandom(2 * MIB)
        KmpV3Test.put_blob(self, "B1", whole, chunk=MIB)
        self.put_chunk("B2", partial, 0, MIB)
        self.restart()

        self.assertEqual(self.get_blob("B1"), (0, whole))
        self.assertEqual(self.get_blob("B1", MIB - 3, 100), (0, whole[MIB - 3:MIB + 97]))
        self.assertEqual(self.blobs()["B1"], {"size": len(whole), "md5": hashlib.md5(whole).hexdigest(),
                                              "complete": True})
        # The upload under way goes on where it stood.
        self.assertEqual((self.length("B2"), self.blobs()["B2"]["complete"]), (MIB, False))
        self.put_chunk("B2", partial, MIB, MIB, partial)
        self.assertEqual(self.get_blob("B2"), (0, partial))
        self.assertEqual(sorted(self.blob_files().values()), sorted([whole, partial]))

    def test_deleted_blob_leaves_no_file(self):
        first, second, third = os.urandom(1000), os.urandom(2000), os.urandom(3000)
        KmpV3Test.put_blob(self, "B1", first)
        KmpV3Test.put_blob(self, "B2", second)
        self.assertEqual(sorted(self.blob_files().values()), sorted([first, second]))
        self.double.send("delblob", [], [("spid", 7), ("rid", 0), ("bid", "B1")], ["K7"])
        self.wait_for_files([second], "the deleted blob's file to go")
        KmpV3Test.put_blob(self, "B2", third)
        self.wait_for_files([third], "the earlier file of a blob uploaded again to go")
        self.double.control("reset", {})
        self.wait_for_files([], "the files of the blobs a reset dropped to go")

    def test_loading_cuts_back_unsaved_bytes_and_drops_a_short_blob(self):
        """As after a double that ended between writing and saving, or lost
        bytes of a file."""
        kept, lost = os.urandom(MIB + 5), os.urandom(MIB + 6)
        KmpV3Test.put_blob(self, "B1", kept)
        KmpV3Test.put_blob(self, "B2", lost)
        self.double.stop()
        with open(self.file_of(kept), "ab") as out:
            out.write(b"bytes no saved state names")
        os.truncate(self.file_of(lost), len(lost) - 1)
        type(self).double = Double(["--state-file", self.state_file])

        self.assertEqual((self.length("B1"), self.get_blob("B1")), (len(kept), (0, kept)))
        self.assertEqual((self.length("B2"), self.get_blob("B2")), (0, (-25015, None)))
        self.assertNotIn("B2", self.blobs())
        self.assertEqual(list(self.blob_files().values()), [kept])

    def test_state_file_with_blobs_inline_loads(self):
        """The state file of the double before blobs had files of their
        own: the blobs move out into files and download as before."""
        data = os.urandom(2 * MIB)
        space = store.Space("7", "K7")
        space.v3 = kmpv3.V3Space(0)
        space.files = {"data/B1": data, "protolog/last.log": bytearray(b"log")}
        space.v3.complete.add("data/B1")
        self.double.stop()
        with open(self.state_file, "wb") as out:
            pickle.dump({"spaces": {"7": space}}, out)
        type(self).double = Double(["--state-file", self.state_file])

        self.assertEqual(self.get_blob("B1"), (0, data))
        self.assertEqual(self.blobs()["B1"], {"size": len(data), "md5": hashlib.md5(data).hexdigest(),
                                              "complete": True})
        self.assertEqual(self.double.request("GET", "/srv/7/data/B1")[2], data)
        self.assertEqual(list(self.blob_files().values()), [data])
        self.assertLess(os.path.getsize(self.state_file), MIB)


if __name__ == "__main__":
    unittest.main(verbosity=2)
