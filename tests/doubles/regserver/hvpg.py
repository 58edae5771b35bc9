"""HVPG keys for the registration-server double: Diffie-Hellman keys with
AES message bodies and RSA keys with OAEP message bodies, packed into key
blocks under the application pass phrase and wrapped in ASCII armour.

Written from the format's description, independently of the agent's own
key classes. The Diffie-Hellman groups are 256-bit primes in plain Python
integers: python3-cryptography refuses primes below 512 bits.

A key is an `HvpgKey`: its kind ("dh" or "rsa"), version string, key code,
name, comment and device name (the key ID it was made for), and its numbers.
A key imported from a public block can only encrypt; one generated here or
imported from a private block can also decrypt.
"""

import base64
import hashlib
import os
import secrets
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import aesblob  # noqa: E402
import peerconstants  # noqa: E402

CRLF = b"\r\n"
PUBLIC_LABEL = b"HVPG PUBLIC KEY BLOCK"
PRIVATE_LABEL = b"HVPG PRIVATE KEY BLOCK"
MESSAGE_LABEL = b"HVPG MESSAGE"
DH_VERSION = "1.0/DH-256/AES-256"
RSA_VERSION = "1.0/RSA/PEM"
NAME_PREFIX = "Kavrimond Key "
COMMENT = "This key was created by your Kavrimond software"
DIGEST_SIZE = 32


class HvpgError(Exception):
    """A key or message that cannot be read, made or opened."""


def _begin(label):
    return b"-----BEGIN " + label + b"-----"


def _end(label):
    return b"-----END " + label + b"-----"


def _b64_lines(data):
    text = base64.b64encode(data)
    return CRLF.join(text[i:i + 76] for i in range(0, len(text), 76))


def _unarmour(text):
    """The bytes under an armour: after the first empty line, up to the first
    end line, white space skipped."""
    # An armour that travelled inside an XML element has LF line ends: XML
    # readers turn CR LF into LF.
    text = bytes(text).replace(CRLF, b"\n")
    start = text.find(b"\n\n")
    if start < 0:
        raise HvpgError("no empty line in the armour")
    body = text[start + 2:]
    end = body.find(b"-----END")
    if end >= 0:
        body = body[:end]
    try:
        return base64.b64decode(b"".join(body.split()), validate=True)
    except ValueError as e:
        raise HvpgError("the armour is not Base64: %s" % e)


def get_value(text, name, required=True):
    """The value of `name=` in a key=value text: the first occurrence of the
    name anywhere counts, and must be followed by "="."""
    text = bytes(text)
    zero = text.find(b"\0")
    if zero >= 0:
        text = text[:zero]
    name = name.encode("ascii") if isinstance(name, str) else name
    at = text.find(name)
    value = None
    if at >= 0 and text[at + len(name):at + len(name) + 1] == b"=":
        rest = text[at + len(name) + 1:]
        end = rest.find(CRLF)
        value = rest if end < 0 else rest[:end]
        if not value:
            value = None
    if value is None and required:
        raise HvpgError("Cannot extract key information, check password")
    return value


def _int_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def _fold(password, length):
    key = bytearray(length)
    for i, b in enumerate(password):
        if i < length:
            key[i] = b
        else:
            key[i % length] ^= b
    return bytes(key)


def key_version(text):
    """The number under which a key store files a key block (the digits after
    the first "Version:")."""
    text = bytes(text)
    at = text.find(b"Version:")
    if at < 0:
        return 1000
    rest = text[at + 8:]
    i = 0
    while i < len(rest) and not chr(rest[i]).isdigit():
        i += 1
    digits = ""
    while i < len(rest) and len(digits) < 20 and (chr(rest[i]).isdigit() or rest[i] == ord(".")):
        if rest[i] != ord("."):
            digits += chr(rest[i])
        i += 1
    v = int(digits) if digits else 0
    if v <= 99:
        v *= 100
    if v <= 999:
        v *= 10
    return v


# Diffie-Hellman groups --------------------------------------------------

def _probable_prime(n, rounds=32):
    if n < 2:
        return False
    for small in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % small == 0:
            return n == small
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for _ in range(rounds):
        x = pow(secrets.randbelow(n - 3) + 2, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def dh_group(bits=256):
    """(prime, generator): a safe prime p = 2q + 1 with p = 23 mod 24, for
    which 2 generates the subgroup of order q, as OpenSSL makes them."""
    while True:
        q = secrets.randbits(bits - 1) | (1 << (bits - 2)) | 1
        p = 2 * q + 1
        if p % 24 != 23 or not _probable_prime(q, 4) or not _probable_prime(p, 4):
            continue
        if _probable_prime(q) and _probable_prime(p):
            return p, 2


class DhNumbers:
    def __init__(self, prime, generator, public, private=None):
        self.prime = prime
        self.generator = generator
        self.public = public
        self.private = private

    @staticmethod
    def generate(prime, generator):
        private = secrets.randbelow(prime - 3) + 2
        return DhNumbers(prime, generator, pow(generator, private, prime), private)

    def shared_secret(self, peer_public):
        """The secret as many bytes as the prime, padded with zeros at the end."""
        if self.private is None:
            raise HvpgError("Private key required")
        if not 1 < peer_public < self.prime - 1:
            raise HvpgError("the peer's public key is out of range")
        size = (self.prime.bit_length() + 7) // 8
        value = _int_bytes(pow(peer_public, self.private, self.prime))
        return value + b"\0" * (size - len(value))


# Keys ---------------------------------------------------------------------

class HvpgKey:
    def __init__(self, kind, version, key_code, device_name, name=None, comment=COMMENT):
        self.kind = kind
        self.version = version
        self.key_code = key_code
        self.device_name = device_name
        self.name = name if name is not None else NAME_PREFIX + key_code
        self.comment = comment
        self.dh = None
        self.rsa_private = None
        self.rsa_public = None
        self.public_only = False

    @property
    def aes_bytes(self):
        return int(self.version.rsplit("-", 1)[1]) // 8

    @property
    def major(self):
        return int(self.version.split(".", 1)[0])

    def can_decrypt(self):
        return (self.dh is not None and self.dh.private is not None and not self.public_only) \
            or self.rsa_private is not None


def generate_dh(key_code, device_name, bits=256, group=None):
    key = HvpgKey("dh", "1.0/DH-%d/AES-256" % bits, key_code, device_name)
    prime, generator = group or dh_group(bits)
    key.dh = DhNumbers.generate(prime, generator)
    return key


def generate_rsa(key_code, device_name, bits=3072):
    key = HvpgKey("rsa", RSA_VERSION, key_code, device_name)
    key.rsa_private = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    key.rsa_public = key.rsa_private.public_key()
    return key


def _check_dh_version(version):
    try:
        major, rest = version.split(".", 1)
        after = rest.split("/", 1)[1]
        dh_word, rest = after.split("-", 1)
        dh_bits, rest = rest.split("/", 1)
        aes_word, aes_bits = rest.split("-", 1)
        major, dh_bits, aes_bits = int(major), int(dh_bits), int(aes_bits)
    except (ValueError, IndexError):
        raise HvpgError("Incompatible version '%s', upgrade required" % version)
    if dh_word != "DH" or aes_word != "AES" or major not in (1, 2):
        raise HvpgError("Incompatible version '%s', upgrade required" % version)
    if aes_bits not in (128, 256):
        raise HvpgError("AES key length must be 128 or 256 bits")
    if dh_bits < aes_bits or dh_bits > 5120:
        raise HvpgError("Unsupported DH key length")
    if dh_bits % 8:
        raise HvpgError("Key length must be divisible by 8")


def _key_text(key, pass_phrase, private):
    if key.kind == "rsa":
        if not private:
            return CRLF + key.rsa_public.public_bytes(
                serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        if pass_phrase:
            encryption = serialization.BestAvailableEncryption(bytes(pass_phrase))
            flag = b"pkey-enc=true"
        else:
            encryption = serialization.NoEncryption()
            flag = b"pkey-enc=false"
        pem = key.rsa_private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                            encryption)
        return flag + CRLF + CRLF + pem
    dh = key.dh
    text = (b"dh-prime-number=" + base64.b64encode(_int_bytes(dh.prime)) + CRLF
            + b"dh-generator=" + str(dh.generator).encode("ascii") + CRLF
            + b"dh-public-key=" + base64.b64encode(_int_bytes(dh.public)) + CRLF)
    if private:
        if dh.private is None:
            raise HvpgError("Private key required")
        blob = aesblob.encrypt(_int_bytes(dh.private), hashlib.md5(bytes(pass_phrase)).digest(), version=1)
        text += b"dh-private-key=" + base64.b64encode(blob) + CRLF
    return text


def _package(key, key_text, package_pass, label):
    plain = b"".join(n + b"=" + v.encode("utf-8") + CRLF for n, v in (
        (b"version", key.version), (b"key-code", key.key_code), (b"name", key.name),
        (b"comment", key.comment), (b"devicename", key.device_name))) + key_text
    blob = aesblob.encrypt(plain, hashlib.md5(bytes(package_pass)).digest(), version=1)
    version_line = b"Version: 1.0" if key.version == DH_VERSION else b"Version: 2.0"
    return _begin(label) + CRLF + version_line + CRLF + CRLF + _b64_lines(blob) + CRLF + _end(label)


def export_public(key, package_pass=None):
    """The public key block (armour without a final line break)."""
    package_pass = package_pass if package_pass is not None else peerconstants.application_pass_phrase()
    return _package(key, _key_text(key, None, False), package_pass, PUBLIC_LABEL)


def export_private(key, pass_phrase, package_pass=None):
    """The private key block, the private part under `pass_phrase` (an empty
    one writes an RSA key unencrypted)."""
    package_pass = package_pass if package_pass is not None else peerconstants.application_pass_phrase()
    return _package(key, _key_text(key, pass_phrase, True), package_pass, PRIVATE_LABEL)


def import_block(armour, pass_phrase=b"", public_only=False, package_pass=None):
    """A key from a key block; with `public_only` a Diffie-Hellman key keeps
    only its public number (a key to encrypt to)."""
    try:
        return _import_block(armour, pass_phrase, public_only, package_pass)
    except ValueError as e:
        raise HvpgError("the key block does not open: %s" % e)


def _import_block(armour, pass_phrase, public_only, package_pass):
    package_pass = package_pass if package_pass is not None else peerconstants.application_pass_phrase()
    armour = armour.encode("utf-8") if isinstance(armour, str) else bytes(armour)
    if not armour:
        raise HvpgError("Unable to unpack key, input is empty")
    try:
        plain = aesblob.decrypt(_unarmour(armour), hashlib.md5(bytes(package_pass)).digest())
    except aesblob.AesBlobError as e:
        raise HvpgError("the key package does not open: %s" % e)
    fields = [get_value(plain, n).decode("utf-8", "replace")
              for n in ("version", "key-code", "name", "comment", "devicename")]
    version = fields[0]
    if "PEM" in version:
        key = HvpgKey("rsa", version, fields[1], fields[4], fields[2], fields[3])
        if version.split(".", 1)[0] != "1" or version.split("/", 1)[-1] != "RSA/PEM":
            raise HvpgError("Incompatible version '%s', upgrade required" % version)
        private_at = plain.find(b"-----BEGIN PRIVATE KEY")
        if private_at < 0:
            private_at = plain.find(b"-----BEGIN ENCRYPTED PRIVATE KEY")
        public_at = plain.find(b"-----BEGIN PUBLIC KEY")
        if public_at < 0:
            public_at = plain.find(b"-----BEGIN ENCRYPTED PUBLIC KEY")
        try:
            if private_at >= 0:
                flag = get_value(plain, "pkey-enc", required=False)
                password = None if flag == b"false" else bytes(pass_phrase)
                if private_at == plain.find(b"-----BEGIN PRIVATE KEY"):
                    password = None
                key.rsa_private = serialization.load_pem_private_key(plain[private_at:], password)
                key.rsa_public = key.rsa_private.public_key()
            elif public_at >= 0:
                key.rsa_public = serialization.load_pem_public_key(plain[public_at:])
            else:
                raise HvpgError("PEM Private/Public key not found")
        except (ValueError, TypeError) as e:
            raise HvpgError("the PEM key does not load: %s" % e)
        return key
    key = HvpgKey("dh", version, fields[1], fields[4], fields[2], fields[3])
    prime = int.from_bytes(base64.b64decode(get_value(plain, "dh-prime-number")), "big")
    generator = int(get_value(plain, "dh-generator"))
    _check_dh_version(version)
    public = int.from_bytes(base64.b64decode(get_value(plain, "dh-public-key")), "big")
    private_text = get_value(plain, "dh-private-key", required=False)
    if private_text is None or public_only:
        key.dh = DhNumbers(prime, generator, public)
        key.public_only = True
        return key
    try:
        private = aesblob.decrypt(base64.b64decode(private_text), hashlib.md5(bytes(pass_phrase)).digest())
    except aesblob.AesBlobError as e:
        raise HvpgError("the private key does not open: %s" % e)
    key.dh = DhNumbers(prime, generator, public, int.from_bytes(private, "big"))
    return key


# Messages -----------------------------------------------------------------

def _digest(message):
    return hashlib.sha256(bytes(message) + peerconstants.integrity_text()).digest()


def _oaep():
    return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None)


def rsa_body(public_key, message, integrity=None):
    """CR LF and the RSA blocks of message + integrity digest."""
    digest = integrity if integrity is not None else _digest(message)
    stream = bytes(message) + digest
    size = public_key.key_size // 8
    carry = size - 42
    out = [CRLF]
    for i in range(0, max(len(stream), 1), carry):
        out.append(size.to_bytes(2, "little") + public_key.encrypt(stream[i:i + carry], _oaep()))
    return b"".join(out)


def rsa_open(private_key, blocks):
    plain = []
    pos = 0
    while pos < len(blocks):
        if len(blocks) - pos < 2:
            raise HvpgError("PEM: Decryption message too short, block size missing")
        length = int.from_bytes(blocks[pos:pos + 2], "little")
        if length + 2 > len(blocks) - pos:
            raise HvpgError("PEM: Decryption message too short, block length exceeds message length")
        try:
            plain.append(private_key.decrypt(blocks[pos + 2:pos + 2 + length], _oaep()))
        except ValueError as e:
            raise HvpgError("RSA decryption failed: %s" % e)
        pos += length + 2
    stream = b"".join(plain)
    if len(stream) < DIGEST_SIZE:
        raise HvpgError("PEM: Decryption message too short, no space for SHA256 digest")
    message, digest = stream[:-DIGEST_SIZE], stream[-DIGEST_SIZE:]
    if _digest(message) != digest:
        raise HvpgError("PEM: Decryption integrity failure, SHA256 check failed")
    return message


def encrypt(key, data):
    """The message armour of `data` for `key` (the key's public part)."""
    data = bytes(data)
    if key.kind == "rsa":
        body = rsa_body(key.rsa_public, data)
    else:
        if key.dh is None:
            raise HvpgError("Public key required")
        one_time = DhNumbers.generate(key.dh.prime, key.dh.generator)
        secret = one_time.shared_secret(key.dh.public)
        blob = aesblob.encrypt(data, _fold(secret, key.aes_bytes), version=key.major)
        body = b"public-key=" + base64.b64encode(_int_bytes(one_time.public)) + CRLF + CRLF + blob
    plain = (b"version=" + key.version.encode("utf-8") + CRLF
             + b"key-code=" + key.key_code.encode("utf-8") + CRLF + body)
    return (_begin(MESSAGE_LABEL) + CRLF + b"Version: 1.0" + CRLF
            + b"Key-Code: " + key.key_code.encode("utf-8") + CRLF + CRLF
            + _b64_lines(plain) + CRLF + _end(MESSAGE_LABEL) + CRLF)


def message_key_code(message):
    """The key code a message names after "Key-Code: " (up to "#"), or None."""
    message = bytes(message)
    at = message.find(b"Key-Code: ")
    if at < 0:
        return None
    rest = message[at + 10:at + 110]
    end = rest.find(b"#")
    return (rest if end < 0 else rest[:end]).decode("latin-1")


def decrypt(key, message):
    """The message in an armour, opened with the private part of `key`."""
    try:
        return _decrypt(key, message)
    except ValueError as e:
        raise HvpgError("the message does not open: %s" % e)


def _decrypt(key, message):
    plain = _unarmour(message)
    if key.kind == "rsa":
        if key.rsa_private is None:
            raise HvpgError("Private key required")
        split = plain.find(CRLF + CRLF)
        return rsa_open(key.rsa_private, plain[split + 4:] if split >= 0 else b"")
    if key.public_only or key.dh is None or key.dh.private is None:
        raise HvpgError("Private key required")
    sender = int.from_bytes(base64.b64decode(get_value(plain, "public-key")), "big")
    split = plain.find(CRLF + CRLF)
    if split < 0:
        raise HvpgError("no message body")
    secret = key.dh.shared_secret(sender)
    try:
        return aesblob.decrypt(plain[split + 4:], _fold(secret, key.aes_bytes))
    except aesblob.AesBlobError as e:
        raise HvpgError("the message does not open: %s" % e)


class KeyPair:
    """A key ID's forms, as a key store keeps them: the Diffie-Hellman form
    (version 1000) and, when it has one, the newer RSA form."""

    def __init__(self, first=None, second=None):
        self.first = first
        self.second = second

    def newest(self):
        return self.second or self.first

    def forms(self):
        return [k for k in (self.first, self.second) if k is not None]

    def encrypt(self, data):
        key = self.newest()
        if key is None:
            raise HvpgError("Key not found")
        return encrypt(key, data)

    def decrypt(self, message):
        """Opens a message addressed to either form; the Key-Code picks it."""
        code = message_key_code(message)
        candidates = [k for k in self.forms() if k.key_code.rstrip("#") == code] or self.forms()
        last = None
        for key in candidates:
            try:
                return decrypt(key, message)
            except (HvpgError, ValueError) as e:
                last = e
        raise HvpgError("the message opens with none of the key's forms: %s" % last)

    def add_block(self, armour, pass_phrase=b"", public_only=True):
        """Files a key block by its version number, as a key store imports it."""
        key = import_block(armour, pass_phrase, public_only)
        if key_version(armour.encode("utf-8") if isinstance(armour, str) else armour) == 1000:
            self.first = key
        else:
            self.second = key
        return key
