"""The agent's AES blob format, for the loopback doubles of its servers.

A blob is a format version byte (1 or 2), a key-kind byte (always 0 in
version 1), a 16-byte header block and the encrypted stream: the message
followed by a 4-byte check value, so a blob is always the message plus 22
bytes. Version 1 checks with the first four bytes of the initialisation
vector and whitens each block with the running XOR of the vector and the
earlier plain blocks; version 2 is CBC with ciphertext stealing (the last two
blocks swapped only when the last one is partial) and checks with the CRC-32
of the message. A stream shorter than one block uses the short form, in which
the header block carries part of the vector and part of the ciphertext.

Written from the format's description, independently of the agent's own
engine, so that the two readings check each other.
"""

import hashlib
import os
import struct
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# Error codes of the format, as the agent's engine reports them.
ERROR_UNKNOWN_VERSION = -14101
ERROR_TOO_SHORT = -14102
ERROR_CORRUPTION = -14104
ERROR_INVALID_KEY = -14105

HEADER_SIZE = 18
OVERHEAD = 22


class AesBlobError(Exception):
    """A blob that cannot be made or read; `code` is the engine's error code."""

    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


def _xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


class _BlockCipher:
    """AES of single 16-byte blocks under one key."""

    def __init__(self, key):
        if len(key) not in (16, 24, 32):
            raise AesBlobError(ERROR_INVALID_KEY, "invalid key length %d" % len(key))
        cipher = Cipher(algorithms.AES(bytes(key)), modes.ECB())
        self._encryptor = cipher.encryptor()
        self._decryptor = cipher.decryptor()

    def encrypt(self, block):
        assert len(block) == 16
        return self._encryptor.update(block)

    def decrypt(self, block):
        assert len(block) == 16
        return self._decryptor.update(block)


def _check_value(version, iv, message):
    if version == 1:
        return iv[:4]
    return struct.pack("<I", zlib.crc32(message) & 0xFFFFFFFF)


def password_key(password):
    """The key of the commands posted to a Host Server: the MD5 of the
    password's UTF-8 bytes (AES-128)."""
    return hashlib.md5(password.encode("utf-8")).digest()


def encrypt(message, key, version=1, key_kind=0, iv=None):
    """The blob of `message` under `key`; `iv` (16 bytes) only for tests that
    need a fixed vector."""
    message = bytes(message)
    if version not in (1, 2):
        raise AesBlobError(ERROR_UNKNOWN_VERSION, "unknown version %r" % version)
    aes = _BlockCipher(key)
    iv = bytes(iv) if iv is not None else os.urandom(16)
    if len(iv) != 16:
        raise ValueError("the initialisation vector has 16 bytes")
    header = bytes([version, key_kind if version == 2 else 0])
    stream = message + _check_value(version, iv, message)
    n = len(stream)

    if n < 16:
        if version == 2:
            x = aes.encrypt(iv[n:] + _xor(stream, iv[:n]))
            y = aes.encrypt(iv[:n] + x[:16 - n])
            return header + y + x[16 - n:]
        x = aes.encrypt(iv[n:] + stream)
        y = aes.encrypt(iv[:n] + x[:16 - n])
        return header + y + _xor(x[16 - n:], iv[:n])

    blocks = [stream[i:i + 16] for i in range(0, n, 16)]
    partial = len(blocks[-1]) if n % 16 else 0
    full = blocks[:-1] if partial else blocks
    out = [header, aes.encrypt(iv)]

    if version == 2:
        previous = iv
        ciphertext = []
        for plain in full:
            previous = aes.encrypt(_xor(plain, previous))
            ciphertext.append(previous)
        if not partial:
            return b"".join(out + ciphertext)
        last = blocks[-1]
        before = ciphertext[-1]
        stolen = aes.encrypt(_xor(last, before[:partial]) + before[partial:])
        return b"".join(out + ciphertext[:-1] + [stolen, before[:partial]])

    whitening = iv
    ciphertext = []
    encrypted = []
    for plain in full:
        e = aes.encrypt(plain)
        encrypted.append(e)
        ciphertext.append(_xor(e, whitening))
        whitening = _xor(whitening, plain)
    if not partial:
        return b"".join(out + ciphertext)
    last = blocks[-1]
    stolen = aes.encrypt(_xor(last, whitening[:partial]) + encrypted[-1][partial:])
    return b"".join(out + ciphertext[:-1] + [stolen, ciphertext[-1][:partial]])


def decrypt(blob, key):
    """The message in `blob`; AesBlobError when the blob is short, of an
    unknown version or fails its check value (a wrong key)."""
    blob = bytes(blob)
    if len(blob) < HEADER_SIZE:
        raise AesBlobError(ERROR_TOO_SHORT, "a blob has at least 18 bytes")
    version = blob[0]
    if version not in (1, 2):
        raise AesBlobError(ERROR_UNKNOWN_VERSION, "unknown version %d" % version)
    aes = _BlockCipher(key)
    head = aes.decrypt(blob[2:HEADER_SIZE])
    body = blob[HEADER_SIZE:]

    if len(body) < 16:
        n = len(body)
        tail = _xor(body, head[:n]) if version == 1 else body
        x = aes.decrypt(head[n:] + tail)
        iv = head[:n] + x[:16 - n]
        stream = x[16 - n:]
        if version == 2:
            stream = _xor(stream, iv[:n])
    else:
        iv = head
        partial = len(body) % 16
        count = len(body) // 16
        chunks = [body[i * 16:(i + 1) * 16] for i in range(count)]
        # With a partial last block, the last full chunk read is the stolen block.
        plain_chunks = chunks[:-1] if partial else chunks
        parts = []
        if version == 2:
            previous = iv
            for c in plain_chunks:
                parts.append(_xor(aes.decrypt(c), previous))
                previous = c
            if partial:
                tail = body[count * 16:]
                stolen = aes.decrypt(chunks[-1])
                before = tail + stolen[partial:]
                parts.append(_xor(aes.decrypt(before), previous))
                parts.append(_xor(stolen[:partial], before[:partial]))
        else:
            whitening = iv
            for c in plain_chunks:
                p = aes.decrypt(_xor(c, whitening))
                parts.append(p)
                whitening = _xor(whitening, p)
            if partial:
                tail = body[count * 16:]
                stolen = aes.decrypt(chunks[-1])
                encrypted_before = _xor(tail, whitening[:partial]) + stolen[partial:]
                p = aes.decrypt(encrypted_before)
                parts.append(p)
                whitening = _xor(whitening, p)
                parts.append(_xor(stolen[:partial], whitening[:partial]))
        stream = b"".join(parts)

    if len(stream) < 4:
        raise AesBlobError(ERROR_CORRUPTION, "no check value")
    message, check = stream[:-4], stream[-4:]
    if check != _check_value(version, iv, message):
        raise AesBlobError(ERROR_CORRUPTION, "check value differs")
    return message


def encrypt_for_password(message, password):
    """A version-1 blob under the password key, as commands to a Host Server."""
    return encrypt(message, password_key(password), version=1)


def decrypt_for_password(blob, password):
    return decrypt(blob, password_key(password))
