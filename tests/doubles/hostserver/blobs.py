"""Blob contents of the Host Server double, each in a file of its own.

A Space's blobs ("data/<name>", "public/<folder>/<name>") are Blob objects
in its `files`; the state (and the state file) keeps only their file names
and sizes, so that what a request costs, and what a save writes, does not
grow with the bytes the double holds. The files live in one folder: beside
the state file with --state-file, else a temporary folder removed at the
end. File names are numbers from a counter: no name a request sends becomes
a file name.

The bytes of a blob are the first `size` bytes of its file. Bytes below that
size never change once written: an upload appends at the end, and whatever
would write below the end (a new upload from offset 0, a rewrite from an
earlier offset) makes a new file. So a state file saved at any moment names,
for each blob, bytes that stay as they were; a file longer than its saved
size (the double ended between an append and the next save) is cut back on
loading, and a blob whose file is missing or short is dropped, never taken
as whole. A file no Space refers to any more is removed after the next save
that no longer names it.

Every call that changes a folder or a blob runs under the state lock; the
bytes of a reply are read from a handle opened under the lock and sent
without it (a file removed meanwhile stays readable through the handle).
"""

import hashlib
import os
import shutil
import tempfile

# Bytes per read when hashing, copying or sending a blob.
PIECE = 1 << 20


class Blob:
    """One blob: the name of its file in the folder and its size, with the
    MD5 of its bytes kept up to date as they arrive. The state file keeps
    the name and the size; a loaded blob hashes its file when its MD5 is
    first needed."""

    def __init__(self, folder, name):
        self.folder = folder
        self.name = name
        self.size = 0
        self._hasher = hashlib.md5()

    def __len__(self):
        return self.size

    def __getstate__(self):
        return {"name": self.name, "size": self.size}

    def __setstate__(self, saved):
        self.folder = None
        self.name = saved["name"]
        self.size = saved["size"]
        self._hasher = None

    def path(self):
        return self.folder.file_path(self.name)

    def append(self, data):
        """Writes `data` at the end."""
        if self._hasher is None:
            self._hasher = self._hash_file()
        with open(self.path(), "r+b") as out:
            out.seek(self.size)
            out.write(data)
        self._hasher.update(data)
        self.size += len(data)

    def md5(self):
        """The MD5 of the bytes in lower-case hexadecimal."""
        if self._hasher is None:
            self._hasher = self._hash_file()
        return self._hasher.hexdigest()

    def read(self, start=0, stop=None):
        """Bytes as a slice [start:stop] would give them; for the control
        route and small reads."""
        start, stop, _ = slice(start, stop).indices(self.size)
        if stop <= start:
            return b""
        with open(self.path(), "rb") as source:
            return os.pread(source.fileno(), stop - start, start)

    def sync(self):
        """Makes the bytes durable before a saved state calls the blob
        whole (nothing to do in a temporary folder)."""
        if self.folder.temporary:
            return
        with open(self.path(), "rb") as source:
            os.fsync(source.fileno())

    def _hash_file(self):
        hasher = hashlib.md5()
        with open(self.path(), "rb") as source:
            left = self.size
            while left > 0:
                piece = source.read(min(left, PIECE))
                if not piece:
                    raise OSError("blob file %s is shorter than its size" % self.name)
                hasher.update(piece)
                left -= len(piece)
        return hasher


class FileRange:
    """Reply bytes that stay in a blob's file until they are sent: `prefix`,
    then `length` bytes of the file from `offset`. The handle is opened when
    the range is made, under the state lock."""

    def __init__(self, blob, offset, length, prefix=b""):
        self.handle = open(blob.path(), "rb")
        self.offset = offset
        self.length = length
        self.prefix = prefix

    def __len__(self):
        return len(self.prefix) + self.length

    def pieces(self, limit=None):
        """The bytes in pieces, at most `limit` of them."""
        left = len(self) if limit is None else min(limit, len(self))
        if self.prefix and left > 0:
            yield self.prefix[:left]
            left -= min(left, len(self.prefix))
        position = self.offset
        while left > 0:
            piece = os.pread(self.handle.fileno(), min(left, PIECE), position)
            if not piece:
                raise OSError("blob file ended early")
            yield piece
            position += len(piece)
            left -= len(piece)

    def close(self):
        self.handle.close()


def part(value, start=0, stop=None):
    """What a slice [start:stop] of a file's content gives: bytes for a log
    page, a FileRange for a blob."""
    if isinstance(value, Blob):
        start, stop, _ = slice(start, stop).indices(value.size)
        return FileRange(value, start, max(0, stop - start))
    return value[start:stop]


def whole(value):
    """The whole content as bytes (control route, record listings)."""
    return value.read() if isinstance(value, Blob) else bytes(value)


def md5_of(value):
    return value.md5() if isinstance(value, Blob) else hashlib.md5(value).hexdigest()


def prepend(data, body):
    """A reply body with `data` put before it."""
    if isinstance(body, FileRange):
        body.prefix = data + body.prefix
        return body
    return data + body


def pieces(body, limit=None):
    if isinstance(body, FileRange):
        return body.pieces(limit)
    return [body if limit is None else body[:limit]]


def close(body):
    if isinstance(body, FileRange):
        body.close()


class BlobFolder:
    """The folder of the blob files and the blobs made or loaded that a
    sweep has not yet found unused."""

    def __init__(self, path=None):
        self.temporary = path is None
        if path is None:
            path = tempfile.mkdtemp(prefix="hostserver-blobs-")
        else:
            os.makedirs(path, exist_ok=True)
        self.path = path
        self.live = {}
        self.next_number = 1 + max((int(n) for n in os.listdir(path) if n.isdigit()), default=0)

    def file_path(self, name):
        return os.path.join(self.path, name)

    def new_blob(self, data=b""):
        """A blob in a new, empty file, then `data` written to it."""
        name = str(self.next_number)
        self.next_number += 1
        with open(self.file_path(name), "xb"):
            pass
        blob = Blob(self, name)
        self.live[name] = blob
        if data:
            blob.append(data)
        return blob

    def copy_prefix(self, blob, length):
        """A new blob holding the first `length` bytes of `blob`."""
        copy = self.new_blob()
        with open(blob.path(), "rb") as source, open(copy.path(), "r+b") as out:
            left = length
            while left > 0:
                piece = source.read(min(left, PIECE))
                if not piece:
                    raise OSError("blob file %s is shorter than its size" % blob.name)
                out.write(piece)
                copy._hasher.update(piece)
                left -= len(piece)
        copy.size = length
        return copy

    def adopt(self, blob):
        """Takes a blob of a loaded state: True when its file holds at least
        its size (cut back to it), else False and the blob is not kept."""
        blob.folder = self
        if not blob.name.isdigit():
            return False
        # A name the state file gave stays unused by new blobs even when its
        # file is gone: that file still names it until the next save.
        self.next_number = max(self.next_number, int(blob.name) + 1)
        try:
            held = os.path.getsize(blob.path())
        except OSError:
            return False
        if held < blob.size:
            return False
        if held > blob.size:
            os.truncate(blob.path(), blob.size)
        self.live[blob.name] = blob
        return True

    def unused(self, spaces):
        """The names of the blobs no Space refers to; they leave `live`."""
        used = set()
        for space in spaces.values():
            for value in space.files.values():
                if isinstance(value, Blob):
                    used.add(value.name)
        gone = [name for name in self.live if name not in used]
        for name in gone:
            del self.live[name]
        return gone

    def remove(self, names):
        for name in names:
            try:
                os.unlink(self.file_path(name))
            except FileNotFoundError:
                pass

    def remove_strays(self):
        """Removes the blob files no live blob names (left by a double that
        ended before its state named or stopped naming them)."""
        self.remove([n for n in os.listdir(self.path) if n.isdigit() and n not in self.live])

    def close(self):
        if self.temporary:
            shutil.rmtree(self.path, ignore_errors=True)
