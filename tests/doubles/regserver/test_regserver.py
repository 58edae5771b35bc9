"""Self-tests of the registration-server double: its HVPG keys and armour,
the envelope, and exchanges over real loopback HTTP made by this file's own
small client (its own keys, its own encryption to the double's key)."""

import base64
import hashlib
import http.client
import os
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))

import aesblob  # noqa: E402
import envelope  # noqa: E402
import hvpg  # noqa: E402
import loopback  # noqa: E402
import parcels as parcelstore  # noqa: E402
import peerconstants  # noqa: E402

KEY_PASS = peerconstants.key_pass_phrase()
_client_keys = {}


def client_pair(name):
    """A key pair of the test's client (both forms; a small RSA key, as the
    temporary key has), made once per name."""
    if name not in _client_keys:
        first = hvpg.generate_dh("%d#" % (2 * len(_client_keys) + 11), name)
        second = hvpg.generate_rsa("%d#" % (2 * len(_client_keys) + 12), name, 1024)
        _client_keys[name] = hvpg.KeyPair(first, second)
    return _client_keys[name]


def key_elements(pair, omit_first=False):
    out = "" if omit_first else "<publickey>%s</publickey>" % hvpg.export_public(pair.first).decode("ascii")
    return out + "<publickey2>%s</publickey2>" % hvpg.export_public(pair.second).decode("ascii")


class Double(loopback.DoubleProcess):
    """One double process and the client side of its pages."""

    def __init__(self, key_cache, host="127.0.0.1", name="Alpha", options=()):
        super().__init__(os.path.join(HERE, "regserver.py"),
                         ["--host", host, "--name", name, "--key-cache", key_cache] + list(options), host)
        self.server_pair = None

    def post(self, path, body):
        status, _, reply = self.request("POST", path, body)
        return status, reply

    def fetch_server_key(self, page="/reg/serverkey.htm"):
        status, body = self.post(page, envelope.request(None))
        root, result, _ = envelope.parse_reply(body)
        self.server_pair = hvpg.KeyPair()
        self.server_pair.add_block(root.findtext("publickey"))
        self.server_pair.add_block(root.findtext("publickey2"))
        return root, result

    def send(self, command, body, reply_pair=None, encrypt=True, path="/reg/service.htm"):
        """(intresult, exception, root, raw reply) of one request to
        "service.htm"."""
        document = envelope.request(command, body)
        if encrypt:
            if self.server_pair is None:
                self.fetch_server_key()
            document = self.server_pair.encrypt(document)
        status, raw = self.post(path, document)
        assert status == 200, status
        plain = raw
        if raw.startswith(b"-----BEGIN "):
            plain = reply_pair.decrypt(raw)
        root, result, exception = envelope.parse_reply(plain)
        return result, exception, root, raw


class HvpgTest(unittest.TestCase):
    def test_key_pair_round_trips_through_key_blocks(self):
        pair = client_pair("7::Alpha")
        for key in pair.forms():
            with self.subTest(kind=key.kind):
                private = hvpg.import_block(hvpg.export_private(key, KEY_PASS), KEY_PASS)
                public = hvpg.import_block(hvpg.export_public(key), public_only=True)
                self.assertEqual((private.version, private.key_code, private.device_name),
                                 (key.version, key.key_code, "7::Alpha"))
                message = os.urandom(700)
                self.assertEqual(hvpg.decrypt(private, hvpg.encrypt(public, message)), message)
                with self.assertRaises(hvpg.HvpgError):
                    hvpg.import_block(hvpg.export_private(key, KEY_PASS), b"another pass phrase")

    def test_versions_and_armour_lines(self):
        pair = client_pair("7::Alpha")
        dh_block = hvpg.export_public(pair.first)
        rsa_block = hvpg.export_public(pair.second)
        self.assertEqual(pair.first.version, "1.0/DH-256/AES-256")
        self.assertIn(b"\r\nVersion: 1.0\r\n\r\n", dh_block)
        self.assertIn(b"\r\nVersion: 2.0\r\n\r\n", rsa_block)
        self.assertEqual((hvpg.key_version(dh_block), hvpg.key_version(rsa_block)), (1000, 2000))
        message = hvpg.encrypt(pair.second, b"x" * 2000)
        for armour, ends_with_break in ((dh_block, False), (rsa_block, False), (message, True)):
            lines = armour.split(b"\r\n")
            self.assertNotIn(b"\n", b"".join(lines))
            body = lines[lines.index(b"") + 1:]
            if ends_with_break:
                self.assertEqual(body[-1], b"")
                body = body[:-1]
            else:
                self.assertTrue(armour.endswith(b"-----"))
            self.assertTrue(body[-1].startswith(b"-----END HVPG "))
            self.assertTrue(all(len(line) == 76 for line in body[:-2]))
            self.assertLessEqual(len(body[-2]), 76)
        self.assertIn(b"\r\nKey-Code: " + pair.second.key_code.encode() + b"\r\n", message)

    def test_rsa_message_takes_several_blocks_with_the_integrity_digest(self):
        pair = client_pair("7::Alpha")
        message = os.urandom(1000)
        plain = hvpg._unarmour(hvpg.encrypt(pair.second, message))
        blocks = plain[plain.find(b"\r\n\r\n") + 4:]
        # A 1024-bit key carries 86 bytes a block: 1032 bytes take 12 blocks.
        self.assertEqual(len(blocks), 12 * (2 + 128))
        opened = b"".join(pair.second.rsa_private.decrypt(blocks[i + 2:i + 130], hvpg._oaep())
                          for i in range(0, len(blocks), 130))
        self.assertEqual(opened[:-32], message)
        self.assertEqual(opened[-32:], hashlib.sha256(message + b"Kavrimond-RSA-Integrity1").digest())

    def test_a_flipped_base64_character_fails(self):
        pair = client_pair("7::Alpha")
        for armour, opener in ((hvpg.export_public(pair.second), lambda a: hvpg.import_block(a, public_only=True)),
                               (hvpg.encrypt(pair.first, b"secret" * 10), lambda a: hvpg.decrypt(pair.first, a))):
            lines = armour.split(b"\r\n")
            at = lines.index(b"") + 2
            line = bytearray(lines[at])
            line[30] = ord("A") if line[30] != ord("A") else ord("B")
            lines[at] = bytes(line)
            with self.subTest(armour=armour[:30]):
                with self.assertRaises(hvpg.HvpgError):
                    opener(b"\r\n".join(lines))


class EnvelopeTest(unittest.TestCase):
    def test_request_parsed(self):
        request = envelope.parse_request(
            b"<?xml version='1.0' encoding='UTF-8' ?><kavrimond><version>1000</version><command>getkey</command>"
            b"<requesttime>2026-12-14 14:07:09.12</requesttime><device><id>17</id></device></kavrimond>")
        self.assertEqual((request.version, request.command, request.request_time, request.elements()),
                         ("1000", "getkey", "2026-12-14 14:07:09.12", ["device"]))
        self.assertEqual(request.text("id"), "17")
        for bad in (b"<kavrimond><version>999</version><requesttime>2026-12-14 14:07:09.12</requesttime></kavrimond>",
                    b"<other/>", b"not xml", b"<kavrimond><version>1000</version></kavrimond>"):
            with self.subTest(bad=bad):
                with self.assertRaises(envelope.EnvelopeError):
                    envelope.parse_request(bad)

    def test_data_tag_rule(self):
        for value, written in (("plain text", "<t>plain text</t>"),
                               ("a<b", "<t><![CDATA[a<b]]></t>"),
                               ("x]]>\"'&", "<t>x]]&gt;&quot;&#39;&amp;</t>")):
            with self.subTest(value=value):
                self.assertEqual(envelope.data_tag("t", value), written)
                self.assertEqual(envelope.parse_reply(envelope.raw_reply(written)) [0].findtext("t"), value)

    def test_reply_documents(self):
        document = envelope.reply([("name", "x"), ("count", 3), ("flag", True)], intresult=2)
        self.assertTrue(document.startswith(b"<?xml version='1.0' encoding='UTF-8' ?><kavrimond>"))
        root, result, exception = envelope.parse_reply(document)
        self.assertEqual((result, exception, root.findtext("count"), root.findtext("flag")), (2, None, "3", "true"))
        root, result, exception = envelope.parse_reply(envelope.exception_reply(-30101, 4, "wrong"))
        self.assertEqual((result, exception), (None, (-30101, 4, "wrong")))


class ExchangeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cache = os.path.join(cls.folder.name, "regserver-keys.json")
        cls.double = Double(cache)
        cls.other = Double(cache, host="127.0.0.2", name="Beta")

    @classmethod
    def tearDownClass(cls):
        cls.double.stop()
        cls.other.stop()
        cls.folder.cleanup()

    def setUp(self):
        self.double.control("reset", {})
        self.double.server_pair = None
        self.double.control("user", {"name": "ann", "password": "secret", "email": "ann@example.org",
                                     "shadowkey": "SHADOW"})
        self.device = client_pair("5::Alpha")
        self.double.control("device", {
            "id": 5, "user": "ann", "publickey": hvpg.export_public(self.device.first).decode("ascii"),
            "publickey2": hvpg.export_public(self.device.second).decode("ascii")})

    def device_auth(self, password="secret", device=5):
        md5 = hashlib.md5(password.encode() + peerconstants.password_salt()).hexdigest()
        return "<authorization><deviceid>%d</deviceid><md5password>%s</md5password><shadowkey>SHADOW</shadowkey>" \
               "</authorization>" % (device, md5)

    def journal(self):
        return self.double.control("journal")["requests"]

    def test_server_key_page_and_ping(self):
        for page in ("/reg/serverkey.htm", "/reg", "/reg/"):
            with self.subTest(page=page):
                root, result = self.double.fetch_server_key(page)
                self.assertEqual(result, 0)
                self.assertEqual(hvpg.key_version(root.findtext("publickey").encode()), 1000)
                self.assertEqual(self.double.server_pair.second.kind, "rsa")
        state = self.double.control("state")
        self.assertEqual(root.findtext("publickey2"), state["publickey2"])

    def test_held_ping_waits_for_the_release(self):
        self.double.control("fault", {"command": "ping", "action": "hold", "count": 2})
        self.double.control("fault", {"command": "ping", "action": "hold", "then": "drop"})
        results = []
        thread = threading.Thread(target=lambda: results.append(self.double.fetch_server_key("/reg/")[1]))
        thread.start()
        deadline = time.monotonic() + 60
        while self.double.control("state")["held"] != 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.double.control("state")["held"], 1)
        self.assertEqual(results, [])
        self.assertEqual(self.double.control("release", {}), {"released": 1})
        thread.join(60)
        self.assertEqual(results, [0])
        self.assertEqual(self.double.control("state")["held"], 0)
        # A held request whose client goes away ends by itself.
        connection = http.client.HTTPConnection(self.double.host, self.double.port, timeout=60)
        connection.request("POST", "/reg/", body=envelope.request(None))
        deadline = time.monotonic() + 60
        while self.double.control("state")["held"] != 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        connection.close()
        while self.double.control("state")["held"] != 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.double.control("state")["held"], 0)
        # "then": "drop" ends the connection without a reply after the release.
        failures = []

        def dropped():
            try:
                self.double.fetch_server_key("/reg/")
            except (OSError, http.client.HTTPException):
                failures.append(True)
        thread = threading.Thread(target=dropped)
        thread.start()
        while self.double.control("state")["held"] != 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.double.control("release", {})
        thread.join(60)
        self.assertEqual(failures, [True])
        self.assertEqual([e["code"] for e in self.journal()[-3:]], [0, "abandoned", "dropped"])

    def test_trickled_reply_never_completes(self):
        self.double.control("fault", {"command": "ping", "action": "trickle", "seconds": 0.05})
        connection = http.client.HTTPConnection(self.double.host, self.double.port, timeout=60)
        connection.request("POST", "/reg/", body=envelope.request(None))
        response = connection.getresponse()
        self.assertEqual(response.status, 200)
        announced = int(response.getheader("Content-Length"))
        # Bytes keep coming, one at a time, far fewer than announced.
        received = b""
        while len(received) < 5:
            received += response.read(1)
        self.assertEqual(received, b"     ")
        self.assertGreater(announced, 1 << 20)
        connection.close()
        deadline = time.monotonic() + 60
        while self.journal()[-1]["code"] != "trickled" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.journal()[-1]["code"], "trickled")
        # The next request is answered as usual.
        self.assertEqual(self.double.fetch_server_key("/reg/")[1], 0)

    def test_getkey_answers_the_stored_key_encrypted_to_the_requesting_device(self):
        seventeen = client_pair("17::Alpha")
        block, block2 = (hvpg.export_public(k).decode("ascii") for k in seventeen.forms())
        self.double.control("device", {"id": 17, "user": "ann", "publickey": block, "publickey2": block2})
        result, exception, root, raw = self.double.send(
            "getkey", self.device_auth() + "<device><id>17</id></device>", self.device)
        self.assertIsNone(exception)
        self.assertTrue(raw.startswith(b"-----BEGIN HVPG MESSAGE-----"))
        self.assertEqual(hvpg.message_key_code(raw), self.device.second.key_code.rstrip("#"))
        self.assertEqual((root.findtext("publickey"), root.findtext("publickey2")), (block, block2))
        entry = self.journal()[-1]
        self.assertEqual((entry["page"], entry["command"], entry["authKind"], entry["identity"], entry["decrypted"],
                          entry["credentials"]), ("service.htm", "getkey", "device", "5", True, True))
        self.assertIn("<kavrimond><version>1000</version><command>getkey</command>", entry["request"])

    def test_authorization_forms(self):
        temporary = client_pair("$temporary-key$")
        self.double.control("device", {"id": 9, "user": "ann", "home": "Gamma", "authcode": "C0DE"})
        code = peerconstants.client_code()
        cases = [
            ("device", "relogin", self.device_auth() + "<clientversion>1.0.0.1</clientversion>", self.device),
            ("shadow key only", "relogin", "<authorization><deviceid>5</deviceid><shadowkey>SHADOW</shadowkey>"
             "</authorization><clientversion>1.0.0.1</clientversion>", self.device),
            ("foreign", "getUserDataChangeList", "<authorization><deviceid>9</deviceid><regserver>Gamma</regserver>"
             "<code>C0DE</code>" + key_elements(temporary) + "</authorization><clientversion>1</clientversion>"
             "<changelist>a</changelist>", temporary),
            ("client code", "prelogin", "<authorization><regserver>Alpha</regserver><code>%s</code>%s"
             "</authorization><clientversion>1</clientversion><enduser><userdist>d</userdist>"
             "<clientdist>d</clientdist><language>en</language></enduser>" % (code, key_elements(temporary)),
             temporary),
            ("temporary key", "connect", "<authorization>%s</authorization><enduser><username>ann</username>"
             "<md5password>%s</md5password><removedevice>false</removedevice><clientversion>1</clientversion>"
             "<language>en</language></enduser>" % (key_elements(temporary, omit_first=True),
                                                    hashlib.md5(b"secret" + peerconstants.password_salt())
                                                    .hexdigest()), temporary),
        ]
        for label, command, body, pair in cases:
            with self.subTest(form=label):
                result, exception, root, raw = self.double.send(command, body, pair)
                self.assertIsNone(exception)
                self.assertTrue(raw.startswith(b"-----BEGIN HVPG MESSAGE-----"))
                self.assertTrue(self.journal()[-1]["credentials"])
        self.assertIn("9::Gamma", self.double.control("state")["keys"])

    def test_refused_credentials(self):
        cases = [
            ("wrong password", self.device_auth(password="wrong"), -30101),
            ("unknown device", self.device_auth(device=404), -24915),
            ("wrong client code", "<authorization><regserver>Alpha</regserver><code>%s</code>%s</authorization>"
             % ("X" * 40, key_elements(client_pair("$temporary-key$"))), -30114),
        ]
        # Refusals go out in plain by default, as a real server may send
        # them; "armouredRefusals" encrypts them to the key of the device or
        # of the request. The client below decrypts only an armoured reply.
        for armoured in (False, True):
            self.double.control("settings", {"armouredRefusals": armoured})
            for label, auth, primary in cases:
                with self.subTest(case=label, armoured=armoured):
                    result, exception, root, raw = self.double.send(
                        "relogin", auth + "<clientversion>1</clientversion>", self.device)
                    self.assertEqual(exception[0], primary)
                    # Neither the unknown device nor a refused client code
                    # has a key the double would answer to.
                    self.assertEqual(raw.startswith(b"-----BEGIN HVPG MESSAGE-----"),
                                     armoured and label == "wrong password")
                    self.assertFalse(self.journal()[-1]["credentials"])
                    self.assertEqual(self.journal()[-1]["code"], primary)
        # The "plain" fault still sends an armoured refusal in plain.
        self.double.control("fault", {"command": "relogin", "action": "plain"})
        result, exception, root, raw = self.double.send(
            "relogin", self.device_auth(password="wrong") + "<clientversion>1</clientversion>", self.device)
        self.assertEqual((exception[0], raw.startswith(b"-----BEGIN")), (-30101, False))

    def test_super_pin_exchange_credentials(self):
        self.double.control("user", {"name": "ann", "superpinpackage": "PKG", "superpinhash": "S" * 32,
                                     "recoverycode": "R-1", "recoverydata": "RD"})
        body = "<clientversion>1</clientversion><hash></hash><package></package>"
        cases = [
            ("password", self.device_auth(), 0, "PKG", ""),
            ("super PIN", self.device_auth().replace(self.device_auth().split("<md5password>")[1]
                                                      .split("</md5password>")[0], "S" * 32), 0, "PKG", ""),
            ("recovery code", self.device_auth(password="R-1"), 0, "PKG", "RD"),
            ("wrong", self.device_auth(password="wrong"), -3, None, None),
        ]
        for label, auth, code, package, recovery in cases:
            with self.subTest(credential=label):
                result, exception, root, raw = self.double.send("superpinexchange", auth + body, self.device)
                self.assertIsNone(exception)
                self.assertEqual(result, code)
                self.assertEqual(root.findtext("package"), package)
                self.assertEqual(root.findtext("recoverydata"), recovery)
        # An empty hash keeps the super-PIN credential; "set" adds a capability.
        self.assertEqual(self.double.control("state")["users"]["ann"]["superpinhash"], "S" * 32)
        result, exception, root, raw = self.double.send(
            "querycapability", self.device_auth() + "<clientversion>1</clientversion><action>set</action>"
            "<capability>32</capability>", self.device)
        self.assertEqual((result, root.findtext("capability")), (0, "32"))

    def test_busy_three_times_then_success(self):
        self.double.control("fault", {"command": "relogin", "action": "busy", "count": 3})
        body = self.device_auth() + "<clientversion>1</clientversion>"
        answers = [self.double.send("relogin", body, self.device)[:2] for _ in range(4)]
        self.assertEqual([a[1][0] if a[1] else a[0] for a in answers], [-12555, -12555, -12555, 0])

    def test_prelogin_redirect_names_the_second_instance(self):
        other_url = "http://127.0.0.2:%d/reg/" % self.other.port
        self.double.control("settings", {"preloginRedirect": True, "other": {"name": "Beta", "url": other_url}})
        temporary = client_pair("$temporary-key$")
        body = "<authorization><regserver>Alpha</regserver><code>%s</code>%s</authorization>" \
               "<clientversion>1</clientversion><enduser><userdist>d</userdist><clientdist>d</clientdist>" \
               "<language>en</language></enduser>" % (peerconstants.client_code(), key_elements(temporary))
        result, exception, root, raw = self.double.send("prelogin", body, temporary)
        self.assertEqual((result, root.findtext("servername"), root.findtext("url")), (-13, "Beta", other_url))
        self.other.server_pair = None
        result, exception, root, raw = self.other.send("prelogin", body, temporary)
        self.assertEqual((result, root.findtext("servername")), (0, "Beta"))

    def test_send_chain_answers_the_next_devices(self):
        self.double.control("user", {"name": "bob"})
        for device in (1, 2, 3):
            self.double.control("device", {"id": device, "user": "bob"})
        result, exception, root, raw = self.double.send(
            "getdeviceid", self.device_auth() + "<enduser><username>bob</username><clientversion>1</clientversion>"
            "</enduser><mtype>invite</mtype>", self.device)
        self.assertEqual(root.findtext("id"), "1")
        answers = []
        for device in (1, 2, 3):
            body = self.device_auth() + "<device><id>%d</id><clientversion>1</clientversion></device>" \
                   "<spacehash>S</spacehash><mtype>invite</mtype><message>M%d</message>" % (device, device)
            answers.append(self.double.send("send", body, self.device)[0])
        self.assertEqual(answers, [2, 3, 0])
        queues = self.double.control("state")["queues"]
        self.assertEqual([queues[str(d)][0]["message"] for d in (1, 2, 3)], ["M1", "M2", "M3"])

    def test_elements_out_of_order_are_refused(self):
        body = self.device_auth() + "<changelist>a</changelist><clientversion>1</clientversion>"
        result, exception, root, raw = self.double.send("getUserDataChangeList", body, self.device)
        self.assertEqual(exception[0], -30003)

    def test_scripted_reply_and_reply_faults(self):
        self.double.control("reply", {"command": "relogin", "intresult": 0, "elements": [["username", "scripted"]]})
        body = self.device_auth() + "<clientversion>1</clientversion>"
        self.assertEqual(self.double.send("relogin", body, self.device)[2].findtext("username"), "scripted")
        self.double.control("fault", {"command": "relogin", "action": "plain"})
        self.assertFalse(self.double.send("relogin", body, self.device)[3].startswith(b"-----BEGIN"))
        self.double.control("fault", {"command": "relogin", "action": "wrongkey"})
        with self.assertRaises(hvpg.HvpgError):
            self.double.send("relogin", body, self.device)
        for action, reply in (("empty", b""), ("notxml", b"<html>")):
            self.double.control("fault", {"command": "relogin", "action": action})
            status, raw = self.double.post("/reg/service.htm",
                                           self.double.server_pair.encrypt(envelope.request("relogin", body)))
            self.assertTrue(raw.startswith(reply))

    def test_command_replies(self):
        d = self.double
        d.control("user", {"name": "ann", "active": False, "capability": 6, "pubdatasecret": "PDS",
                           "pubuserdata": "UFVC", "rver": "abcd", "minver": "1.0"})
        d.control("user", {"name": "zoe", "home": "Beta"})
        d.control("settings", {"depot": {"depot": "REVQT1Q=", "iscloud": True}, "servercap": 9,
                               "other": {"name": "Beta", "url": "http://127.0.0.2:1/reg/"},
                               "media": {"main": {"name": "b.png", "file": "UE5H", "html": "PGI+"}}})
        v = "<clientversion>1.0.0.1</clientversion>"
        cases = [
            ("isActivated", v, {"intresult": "1", "capability": "6"}),
            ("getrepository", v + "<sendalldepots>true</sendalldepots>",
             {"depot": "REVQT1Q=", "iscloud": "true", "isgroup": "false"}),
            ("querycapability", v + "<action>x</action><capability>2</capability>",
             {"capability": "6", "servercap": "9"}),
            ("sendNotification", "<enduser>%s<distributor>d</distributor></enduser><message><type>1</type>"
             "<recievers><username>ann</username><username>nobody</username></recievers><subject>s</subject>"
             "<text>t</text></message>" % v, {"intresult": "0", "failurelist": "nobody"}),
            ("getPublicUserData", v + "<userid>1001</userid><pubdatasecret>PDS</pubdatasecret>",
             {"userid": "1001", "pubuserdata": "UFVC", "rver": "abcd", "minver": "1.0"}),
            ("setinfo", v + "<pubuserdata>TkVX</pubuserdata><userbloblist><userblob><type>pic</type>"
             "<globalid>G1</globalid><content>Qkxc</content></userblob></userbloblist>", {"intresult": "0"}),
            ("getUserBlob", v + "<pubdatasecret>PDS</pubdatasecret><globalid>G1</globalid>",
             {"type": "pic", "content": "Qkxc"}),
            ("changeEmail", v + "<email>new@example.org</email>", {"intresult": "0"}),
        ]
        for command, body, expected in cases:
            with self.subTest(command=command):
                result, exception, root, raw = d.send(command, self.device_auth() + body, self.device)
                self.assertIsNone(exception)
                self.assertEqual({tag: root.findtext(tag) for tag in expected}, expected)
        media = d.send("getMediaUpdate", "<enduser><deviceid>5</deviceid>%s<distrib>d</distrib>"
                       "<language>en</language></enduser>" % v, None)[2]
        self.assertEqual((media.findtext("main/name"), media.findtext("main/md5")),
                         ("b.png", hashlib.md5(b"PNG").hexdigest()))
        result, exception, root, raw = d.send("sendPasswd", "<enduser>%s<username>zoe</username>"
                                              "<clientdist>d</clientdist><language>en</language></enduser>"
                                              "<testsuperpin>true</testsuperpin>" % v, None)
        self.assertEqual((result, root.findtext("servername")), (-13, "Beta"))
        state = d.control("state")
        self.assertEqual(state["users"]["ann"]["pendingEmail"], "new@example.org")
        self.assertEqual(state["users"]["ann"]["pubmod"], 1)
        self.assertEqual(state["notifications"][0]["receivers"], ["ann", "nobody"])

    def test_change_list_names_users_with_a_higher_count(self):
        d = self.double
        ann = d.control("user", {"name": "ann", "pubmod": 3})["userid"]
        bob = d.control("user", {"name": "bob", "pubmod": 1})["userid"]
        v = "<clientversion>1</clientversion>"
        body = "%s<changelist>2:%d,1:%d,5:999999</changelist>" % (v, ann, bob)
        root = d.send("getUserDataChangeList", self.device_auth() + body, self.device)[2]
        self.assertEqual(root.findtext("changelist"), str(ann))
        d.send("setinfo", self.device_auth() + v + "<pubuserdata>TkVX</pubuserdata>", self.device)
        again = "%s<changelist>3:%d</changelist>" % (v, ann)
        self.assertEqual(d.send("getUserDataChangeList", self.device_auth() + again, self.device)[2]
                         .findtext("changelist"), str(ann))
        d.control("settings", {"changelist": "7,8"})
        root = d.send("getUserDataChangeList", self.device_auth() + body, self.device)[2]
        self.assertEqual(root.findtext("changelist"), "7,8")

    def test_user_blob_needs_its_owners_secret(self):
        d = self.double
        d.control("user", {"name": "ann", "pubdatasecret": "PDS"})
        d.control("user", {"name": "bob", "pubdatasecret": "OTHER"})
        d.control("userblob", {"user": "ann", "globalid": "PIC1",
                               "content": base64.b64encode(b"\x00picture").decode("ascii")})
        v = "<clientversion>1</clientversion>"
        auth = self.device_auth()
        cases = [("PDS", "PIC1", 0), ("OTHER", "PIC1", -1013), ("", "PIC1", -1013), ("PDS", "NONE", 0)]
        for secret, globalid, code in cases:
            with self.subTest(secret=secret, globalid=globalid):
                root = d.send("getUserBlob", auth + v + "<pubdatasecret>%s</pubdatasecret><globalid>%s</globalid>"
                              % (secret, globalid), self.device)[2]
                self.assertEqual(int(root.findtext("intresult")), code)
        root = d.send("getUserBlob", auth + v + "<pubdatasecret>PDS</pubdatasecret><globalid>PIC1</globalid>",
                      self.device)[2]
        key = hashlib.sha256(peerconstants.user_blob_pass_phrase()).digest()
        self.assertEqual(aesblob.decrypt(base64.b64decode(root.findtext("content")), key), b"\x00picture")
        self.assertEqual(root.findtext("type"), "pic")

    def test_messages_handed_out_and_deleted(self):
        d = self.double
        d.control("message", {"device": 5, "message": "ARMOUR1", "mtype": "invite", "spacehash": "S"})
        d.control("message", {"device": 5, "message": "ARMOUR2", "mtype": "kick"})
        body = self.device_auth() + "<clientversion>1</clientversion><distributor>d</distributor>" \
            "<platform>linux</platform><lastmessageid>%d</lastmessageid><offset>0</offset>"
        root = d.send("getMessage", body % 0, self.device)[2]
        first = int(root.findtext("messageid"))
        self.assertEqual((root.findtext("message"), root.findtext("mtype"), root.findtext("status")),
                         ("ARMOUR1", "invite", "0"))
        # lastmessageid skips what the device has seen.
        root = d.send("getMessage", body % first, self.device)[2]
        self.assertEqual(root.findtext("message"), "ARMOUR2")
        d.send("deleteMessage", self.device_auth() + "<clientversion>1</clientversion><messageid>%d</messageid>"
               % first, self.device)
        root = d.send("getMessage", body % 0, self.device)[2]
        self.assertEqual(root.findtext("message"), "ARMOUR2")

    def test_poll_reply_and_user_messages(self):
        d = self.double
        d.control("pollreply", {"status": -17, "elements": {"debug": 3, "intervall": 600, "regserver": "r.example"}})
        d.control("usermessage", {"user": "ann", "message": "<document>hi</document>", "mtype": "invitation"})
        d.control("message", {"device": 5, "message": "for someone else", "foreign": True})
        body = self.device_auth() + "<clientversion>1</clientversion><distributor>d</distributor>" \
            "<platform>linux</platform><lastmessageid>%d</lastmessageid><offset>0</offset>"
        root = d.send("getMessage", body % 0, self.device)[2]
        self.assertEqual([root.findtext(t) for t in ("status", "debug", "intervall", "regserver", "prim")],
                         ["-17", "3", "600", "r.example", None])
        first = int(root.findtext("messageid"))
        self.assertEqual(self.device.decrypt(root.findtext("message").encode("ascii")), b"<document>hi</document>")
        root = d.send("getMessage", body % first, self.device)[2]
        with self.assertRaises(hvpg.HvpgError):
            self.device.decrypt(root.findtext("message").encode("ascii"))
        d.control("pollreply", {"device": 5, "status": 0})
        root = d.send("getMessage", body % (first + 1), self.device)[2]
        self.assertEqual((root.findtext("status"), root.findtext("messageid"), root.findtext("debug")),
                         ("0", None, None))

    def test_messages_carry_their_origin(self):
        d = self.double
        d.control("user", {"name": "bob"})
        d.control("device", {"id": 9, "user": "bob"})
        # Sent by device 5 of ann: the origin is the authorized request's.
        body = self.device_auth() + "<device><id>9</id><clientversion>1</clientversion></device>" \
            "<spacehash>S</spacehash><mtype>kick-user</mtype><message>M</message>"
        self.assertEqual(d.send("send", body, self.device)[0], 0)
        queued = d.control("state")["queues"]["9"][0]
        self.assertEqual([queued[f] for f in ("senderkind", "senderusername", "senderregserver", "senderdeviceid")],
                         ["device", "ann", "Alpha", "5"])
        # Forged through the control route: any origin, or none.
        d.control("usermessage", {"user": "ann", "message": "<x/>", "senderkind": "regserver"})
        d.control("message", {"device": 5, "message": "plain"})
        poll = self.device_auth() + "<clientversion>1</clientversion><distributor>d</distributor>" \
            "<platform>linux</platform><lastmessageid>%d</lastmessageid><offset>0</offset>"
        root = d.send("getMessage", poll % 0, self.device)[2]
        self.assertEqual([root.findtext(t) for t in ("senderkind", "senderusername", "senderdeviceid")],
                         ["regserver", "", ""])
        root = d.send("getMessage", poll % int(root.findtext("messageid")), self.device)[2]
        self.assertEqual((root.findtext("message"), root.find("senderkind")), ("plain", None))

    def test_register_and_connect(self):
        temporary = client_pair("$temporary-key$")
        auth = "<authorization>%s</authorization>" % key_elements(temporary, omit_first=True)
        md5 = hashlib.md5(b"pw" + peerconstants.password_salt()).hexdigest()
        result, exception, root, raw = self.double.send(
            "register", auth + "<enduser><email>n@example.org</email><emailsearchable>true</emailsearchable>"
            "<md5password>%s</md5password><username>neo</username><clientversion>1</clientversion></enduser>"
            % md5, temporary)
        self.assertEqual((result, root.findtext("username")), (0, "neo"))
        device = int(root.findtext("deviceid"))
        state = self.double.control("state")
        self.assertFalse(state["users"]["neo"]["active"])
        # The key as the client sent it, CR LF line ends restored after the XML reader.
        stored = state["keys"]["%d::Alpha" % device]["publickey2"]
        self.assertIn("\r\nVersion: 2.0\r\n\r\n", stored)
        self.assertEqual(hvpg.import_block(stored, public_only=True).key_code, temporary.second.key_code)
        result, exception, root, raw = self.double.send(
            "register", auth + "<enduser><emailsearchable>false</emailsearchable><username>neo</username>"
            "<clientversion>1</clientversion></enduser>", temporary)
        self.assertEqual((result, exception, root.findtext("status")), (0, None, "-1"))
        result, exception, root, raw = self.double.send(
            "register", auth + "<enduser><email>N@example.org</email><emailsearchable>false</emailsearchable>"
            "<username>trinity</username><clientversion>1</clientversion></enduser>", temporary)
        self.assertEqual((result, exception, root.findtext("status")), (0, None, "-8"))
        self.assertNotIn("trinity", self.double.control("state")["users"])

    def test_store_and_forward_is_decrypted(self):
        self.double.fetch_server_key()
        message = self.double.server_pair.encrypt(b"<invitation>hello</invitation>").decode("ascii")
        body = self.device_auth() + "<enduser><clientversion>1</clientversion><origin>5</origin>" \
            "<email>x@example.org</email></enduser><spacehash>S</spacehash><message>%s</message>" % message
        result, exception, root, raw = self.double.send("sendsf", body, self.device)
        self.assertEqual((result, exception), (0, None))
        self.assertEqual(self.double.control("state")["sfMessages"][0]["message"], "<invitation>hello</invitation>")

    def test_store_and_forward_reaches_the_addressed_account_at_its_next_poll(self):
        self.double.fetch_server_key()
        message = self.double.server_pair.encrypt(b"<invitation>later</invitation>").decode("ascii")
        for address in ("<username>ann</username>", "<email>nobody@example.org</email>"):
            body = self.device_auth() + "<enduser><clientversion>1</clientversion><origin>5</origin>%s" \
                "</enduser><spacehash>S</spacehash><message>%s</message>" % (address, message)
            self.assertEqual(self.double.send("sendsf", body, self.device)[:2], (0, None))
        poll = self.device_auth() + "<clientversion>1</clientversion><distributor>d</distributor>" \
            "<platform>linux</platform><lastmessageid>0</lastmessageid><offset>0</offset>"
        root = self.double.send("getMessage", poll, self.device)[2]
        self.assertEqual((root.findtext("mtype"), root.findtext("spacehash")), ("invite-user", "S"))
        self.assertEqual(self.device.decrypt(root.findtext("message").encode("ascii")),
                         b"<invitation>later</invitation>")
        # The address no account has keeps its message stored only.
        root = self.double.send("getMessage", poll.replace("<lastmessageid>0", "<lastmessageid>%s"
                                                           % root.findtext("messageid")), self.device)[2]
        self.assertIsNone(root.findtext("messageid"))
        self.assertEqual(len(self.double.control("state")["sfMessages"]), 2)

    def test_notification_results_and_refused_keys(self):
        d = self.double
        body = self.device_auth() + "<enduser><clientversion>1</clientversion><distributor>d</distributor>" \
            "</enduser><message><type>3</type><recievers><username>bob</username><username>bobby</username>" \
            "</recievers><subject>s</subject><text>t</text></message>"
        for result, refused, expected in ((-2, ["bobby"], "bobby"), (-8, ["bob", "bobby"], "bob,bobby"),
                                          (-1013, "x y", "x y")):
            with self.subTest(result=result):
                d.control("settings", {"notificationResult": result, "failurelist": refused})
                answer, exception, root, raw = d.send("sendNotification", body, self.device,
                                                      path="/notification/service.htm")
                self.assertEqual((answer, exception, root.findtext("failurelist")), (result, None, expected))
        self.assertEqual([e["base"] for e in self.journal() if e["command"] == "sendNotification"],
                         ["/notification/"] * 3)
        self.assertEqual(d.control("state")["notifications"][0]["receivers"], ["bob", "bobby"])

    def test_alias_paths_with_faults_of_their_own(self):
        d = self.double
        d.control("settings", {"aliases": ["/a/", "/b"], "regserverlist": "[Alpha]\nreg-server-url=x\n"})
        d.control("fault", {"command": "getRegServerList", "base": "/a/", "action": "exception",
                            "primary": -1009, "count": 5})
        d.control("fault", {"command": "getRegServerList", "base": "/b/", "action": "drop", "skip": 1})
        body = self.device_auth() + "<clientversion>1</clientversion>"
        result, exception, root, raw = d.send("getRegServerList", body, self.device, path="/a/service.htm")
        self.assertEqual(exception[0], -1009)
        result, exception, root, raw = d.send("getRegServerList", body, self.device, path="/b/service.htm")
        self.assertEqual((exception, root.findtext("list")), (None, "[Alpha]\nreg-server-url=x\n"))
        with self.assertRaises(Exception):
            d.send("getRegServerList", body, self.device, path="/b/service.htm")
        result, exception, root, raw = d.send("getRegServerList", body, self.device)
        self.assertIsNone(exception)
        self.assertEqual(d.post("/notification/service.htm", b"")[0], 404)
        self.assertEqual([e["base"] for e in self.journal() if e["command"] == "getRegServerList"],
                         ["/a/", "/b/", "/b/", "/reg/"])

    def test_balanced_server_answer(self):
        d = self.double
        d.control("settings", {"balance": {"url": "http://127.0.0.1:1/reg/", "distributor": "newdist"}})
        result, exception, root, raw = d.send("getBalanceServer", self.device_auth()
                                              + "<clientversion>1</clientversion>", self.device)
        self.assertEqual((root.findtext("url"), root.findtext("distributor")), ("http://127.0.0.1:1/reg/", "newdist"))

    def test_search_replies_name_users_and_other_servers(self):
        d = self.double
        d.control("user", {"name": "bob", "email": "Bob@example.org"})
        d.control("settings", {"askOtherServers": ["Beta", "Gamma"]})
        for command in ("search", "lookupemail"):
            for ask, others in (("true", ["Beta", "Gamma"]), ("false", [])):
                with self.subTest(command=command, ask=ask):
                    result, exception, root, raw = d.send(
                        command, self.device_auth() + "<clientversion>1</clientversion><askkmns>%s</askkmns>"
                        "<searchphrase>bob@example.org</searchphrase>" % ask, self.device)
                    self.assertIsNone(exception)
                    self.assertEqual(root.findtext("hitcount"), "1")
                    users = root.findall("userlist/user")
                    self.assertEqual([(u.findtext("username"), u.findtext("email")) for u in users],
                                     [("bob", "Bob@example.org")])
                    self.assertEqual([e.text for e in root.findall("askotherserver/regservername")], others)
        d.control("settings", {"askOtherServers": []})
        result, exception, root, raw = d.send(
            "search", self.device_auth() + "<clientversion>1</clientversion><askkmns>true</askkmns>"
            "<searchphrase>nobody</searchphrase>", self.device)
        self.assertEqual((root.findtext("hitcount"), root.find("askotherserver")), ("0", None))


class ParcelStoreTest(unittest.TestCase):
    """The key repository's parcel store, without HTTP."""

    class _State:
        pass

    def _list(self, markup):
        return envelope.ElementTree.fromstring("<r>" + markup + "</r>").find("list")

    def _parcels(self, text):
        return parcelstore.read_list([envelope.ElementTree.fromstring(text)])

    def test_insert_assigns_ids_and_searches_find_them(self):
        state, user = self._State(), {"capability": 0}
        written = self._list(parcelstore.set_parcels(state, user, self._parcels(
            "<list><parcel><action>insert</action><type>user-public-key</type><status>1</status>"
            "<globalid>S</globalid><content>pub</content></parcel>"
            "<parcel><action>insert</action><type>user-private-key</type><status>1</status>"
            "<globalid>S</globalid><content>priv</content></parcel></list>")))
        rows = written.findall("parcel")
        self.assertEqual(len(rows), 2)
        public_key_id = rows[0].findtext("publickeyid")
        self.assertNotEqual(public_key_id, "0")
        self.assertEqual(rows[1].findtext("publickeyid"), public_key_id)
        self.assertEqual(rows[1].findtext("found"), "false")
        again = self._list(parcelstore.set_parcels(state, user, self._parcels(
            "<list><parcel><action>insert</action><type>user-private-key</type><status>1</status>"
            "<publickeyid>%s</publickeyid><globalid>S</globalid><content>x</content></parcel></list>"
            % public_key_id)))
        self.assertEqual(again.find("parcel").findtext("found"), "true")
        by_secret = self._list(parcelstore.get_parcels(state, user, self._parcels(
            "<list><parcel><status>1</status><globalid>S</globalid></parcel></list>")))
        self.assertEqual(len(by_secret.findall("parcel")), 2)
        by_key = self._list(parcelstore.get_parcels(state, user, self._parcels(
            "<list><parcel><publickeyid>%s</publickeyid></parcel></list>" % public_key_id)))
        self.assertEqual(len(by_key.findall("parcel")), 2)

    def test_status_update_and_delete(self):
        state, user = self._State(), {"capability": 0}
        parcelstore.add_parcel(state, user, {"type": "space-key", "status": 1, "publickeyid": 7, "globalid": "G"})
        parcelstore.set_parcels(state, user, self._parcels(
            "<list><parcel><action>update-status</action><status>2</status><publickeyid>7</publickeyid>"
            "<globalid>G</globalid></parcel></list>"))
        archived = self._list(parcelstore.get_parcels(state, user, self._parcels(
            "<list><parcel><type>space-key</type><status>2</status></parcel></list>")))
        self.assertEqual(len(archived.findall("parcel")), 1)
        parcelstore.set_parcels(state, user, self._parcels(
            "<list><parcel><action>delete</action><publickeyid>7</publickeyid></parcel></list>"))
        self.assertEqual(user["store"], [])

    def test_capability_one_mirrors_the_client(self):
        user = {"capability": 1}
        parcelstore.query_capability(user, "set", 1)
        self.assertTrue(user["repoDisabled"])
        parcelstore.query_capability(user, "unset", 1)
        self.assertFalse(user["repoDisabled"])


class SandboxStateTest(unittest.TestCase):
    """--sandbox with --state-file: accounts active at once, kept across a
    restart, and the sandbox's Host Server named as every user's depot."""

    def start(self, folder, host="kmp://admin:pw@127.0.0.1:9/srv", more=()):
        return Double(os.path.join(folder, "keys.json"), options=[
            "--state-file", os.path.join(folder, "state.json"), "--sandbox",
            "--sandbox-host", host] + list(more))

    def test_hosting_depot(self):
        """--sandbox-hosting: the depot names the hosting service's key ID, a
        repository and a contract, as a km2 hosting server record needs."""
        with tempfile.TemporaryDirectory() as folder:
            double = self.start(folder, "km2://admin:pw@127.0.0.1:9/hvas/p1_as/p1a/", ["--sandbox-hosting", "hostkey"])
            try:
                temporary = client_pair("$temporary-key$")
                auth = "<authorization>%s</authorization>" % key_elements(temporary, omit_first=True)
                md5 = hashlib.md5(b"pw" + peerconstants.password_salt()).hexdigest()
                result, exception, root, raw = double.send(
                    "register", auth + "<enduser><email>h@example.org</email><emailsearchable>true</emailsearchable>"
                    "<md5password>%s</md5password><username>hosted</username><clientversion>1</clientversion>"
                    "</enduser>" % md5, temporary)
                self.assertEqual(result, 0)
                auth = "<authorization><deviceid>%s</deviceid><md5password>%s</md5password></authorization>" % (
                    root.findtext("deviceid"), md5)
                result, exception, root, raw = double.send(
                    "getrepository", auth + "<clientversion>1</clientversion><sendalldepots>true</sendalldepots>",
                    temporary)
                self.assertEqual(result, 0)
                depot = base64.b64decode(root.findtext("depot")).decode("utf-8")
                for part in ("<HostUrl>km2://admin:pw@127.0.0.1:9/hvas/p1_as/p1a/</HostUrl>", "<HostName>hostkey</HostName>",
                             "<RepositoryID>1</RepositoryID>", "<ContractNumber>sandbox</ContractNumber>"):
                    self.assertIn(part, depot)
            finally:
                double.stop()

    def test_sandbox_accounts_survive_a_restart(self):
        with tempfile.TemporaryDirectory() as folder:
            first = self.start(folder)
            temporary = client_pair("$temporary-key$")
            auth = "<authorization>%s</authorization>" % key_elements(temporary, omit_first=True)
            md5 = hashlib.md5(b"pw" + peerconstants.password_salt()).hexdigest()
            result, exception, root, raw = first.send(
                "register", auth + "<enduser><email>s@example.org</email><emailsearchable>true</emailsearchable>"
                "<md5password>%s</md5password><username>sandy</username><clientversion>1</clientversion>"
                "</enduser>" % md5, temporary)
            self.assertEqual((result, root.findtext("status"), root.findtext("activated")), (0, "0", "true"))
            device = int(root.findtext("deviceid"))
            first.stop()

            second = self.start(folder)
            try:
                state = second.control("state")
                self.assertTrue(state["users"]["sandy"]["active"])
                self.assertEqual(state["devices"][str(device)]["user"], "sandy")
                self.assertIn("%d::Alpha" % device, state["keys"])
                auth = "<authorization><deviceid>%d</deviceid><md5password>%s</md5password></authorization>" % (
                    device, md5)
                result, exception, root, raw = second.send(
                    "getrepository", auth + "<clientversion>1</clientversion><sendalldepots>true</sendalldepots>",
                    temporary)
                self.assertEqual((result, root.findtext("iscloud")), (0, "true"))
                depot = base64.b64decode(root.findtext("depot")).decode("utf-8")
                self.assertIn("<HostUrl>kmp://admin:pw@127.0.0.1:9/srv</HostUrl>", depot)
                self.assertIn("<OwnerName>sandy</OwnerName>", depot)
                # Another registration gets the next device number.
                result, exception, root, raw = second.send(
                    "register", auth.replace("<deviceid>%d</deviceid><md5password>%s</md5password>" % (device, md5),
                                             key_elements(temporary, omit_first=True))
                    + "<enduser><email>t@example.org</email><emailsearchable>true</emailsearchable>"
                    "<md5password>%s</md5password><username>tess</username><clientversion>1</clientversion>"
                    "</enduser>" % md5, temporary)
                self.assertEqual(int(root.findtext("deviceid")), device + 1)
            finally:
                second.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
