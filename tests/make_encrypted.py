#!/usr/bin/env python3
"""Writes a ZIP archive whose members are all under traditional PKWARE
encryption, one member for each method of the 1990s.

    make_encrypted.py OUT.zip PASSWORD [CORPUS_DIR]

Members made here (their plain text is also written to OUT.zip's folder,
under expected/):
    stored.txt (0), shrunk.txt (1, literal codes only), reduce1.txt ...
    reduce4.txt (2-5, literals only), deflated.txt (8, through zlib),
    descriptor.txt (8, flag bit 3: sizes in a data descriptor, the check
    byte from the time)
With CORPUS_DIR, the shrunk, reduced and imploded members of archives made
by other compressors are copied in as well (as corpus-NAME), their
compressed bytes encrypted as they are.

The cipher is written from the format's description; every member that
Python's zipfile can decompress (stored, deflated) is read back through
zipfile's own decrypter with the password before the archive is kept.
"""
import io
import os
import struct
import sys
import zipfile
import zlib

CRC_TABLE = []
for n in range(256):
    c = n
    for _ in range(8):
        c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
    CRC_TABLE.append(c)


def crc_step(crc, b):
    return CRC_TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)


class Keys:
    def __init__(self, password):
        self.k = [0x12345678, 0x23456789, 0x34567890]
        for b in password:
            self.update(b)

    def update(self, c):
        k = self.k
        k[0] = crc_step(k[0], c)
        k[1] = ((k[1] + (k[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k[2] = crc_step(k[2], k[1] >> 24)

    def stream_byte(self):
        t = (self.k[2] | 2) & 0xFFFF
        return ((t * (t ^ 1)) >> 8) & 0xFF

    def encrypt(self, data):
        out = bytearray()
        for p in data:
            out.append(p ^ self.stream_byte())
            self.update(p)
        return bytes(out)


def encrypt(password, data, check):
    # Eleven bytes of the header are arbitrary (fixed here, so that the
    # archive is the same on every run); the twelfth is the check byte.
    header = bytes((i * 37 + 11) & 0xFF for i in range(11)) + bytes([check])
    return Keys(password).encrypt(header + data)


class BitWriter:
    def __init__(self):
        self.value, self.bits, self.out = 0, 0, bytearray()

    def put(self, v, n):
        self.value |= v << self.bits
        self.bits += n
        while self.bits >= 8:
            self.out.append(self.value & 0xFF)
            self.value >>= 8
            self.bits -= 8

    def finish(self):
        if self.bits:
            self.out.append(self.value & 0xFF)
        return bytes(self.out)


def reduced_literals(data):
    """A reduced stream of literals: every follower set empty, each byte in
    8 bits (the escape byte 144 followed by 0 stands for itself)."""
    w = BitWriter()
    for _ in range(256):
        w.put(0, 6)
    for b in data:
        w.put(b, 8)
        if b == 144:
            w.put(0, 8)
    return w.finish()


def shrunk_literals(data):
    """A shrunk stream of 9-bit literal codes (each adds a string to the
    decoder's table, which never fills for short data)."""
    w = BitWriter()
    for b in data:
        w.put(b, 9)
    return w.finish()


def plain_text(name):
    lines = ["%s: line %03d of a member encrypted the old way\n" % (name, i) for i in range(12)]
    return "".join(lines).encode()


TIME, DATE = (13 << 11) | (14 << 5) | 15, ((1996 - 1980) << 9) | (5 << 5) | 4


class Archive:
    def __init__(self):
        self.local, self.central, self.count = bytearray(), bytearray(), 0

    def add(self, name, method, compressed, crc, size, password, descriptor=False, method_flags=0, version=20):
        # Flag bits 1 and 2 belong to the method (implode's window and trees).
        flags = 0x0001 | (0x0008 if descriptor else 0) | (method_flags & 0x0006)
        check = (TIME >> 8) if descriptor else (crc >> 24)
        data = encrypt(password, compressed, check)
        name = name.encode()
        offset = len(self.local)
        if descriptor:
            head = struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, TIME, DATE, 0, 0, 0, len(name), 0)
            tail = struct.pack("<IIII", 0x08074B50, crc, len(data), size)
        else:
            head = struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, TIME, DATE, crc, len(data), size,
                               len(name), 0)
            tail = b""
        self.local += head + name + data + tail
        self.central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, version, version, flags, method, TIME, DATE, crc,
                                    len(data), size, len(name), 0, 0, 0, 0, 0, offset) + name
        self.count += 1

    def bytes(self):
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, self.count, self.count, len(self.central), len(self.local), 0)
        return bytes(self.local + self.central + end)


def corpus_members(path):
    """(name, method, flags, compressed bytes, crc, size) of an archive's members."""
    blob = open(path, "rb").read()
    end = blob.rfind(b"PK\x05\x06")
    count, _, cd = struct.unpack_from("<HII", blob, end + 10)
    out = []
    for _ in range(count):
        (_made, _need, flags, method, _t, _d, crc, csize, usize, nlen, xlen, clen, _disk, _ia, _ea,
         off) = struct.unpack_from("<HHHHHHIIIHHHHHII", blob, cd + 4)
        name = blob[cd + 46:cd + 46 + nlen].decode("cp437")
        cd += 46 + nlen + xlen + clen
        lnlen, lxlen = struct.unpack_from("<HH", blob, off + 26)
        start = off + 30 + lnlen + lxlen
        out.append((name, method, flags, blob[start:start + csize], crc, usize))
    return out


def build(password, corpus=None):
    """The archive, and (name, method, plain text) of the members made here."""
    archive = Archive()
    made = []
    for name, method, encode in [("stored.txt", 0, lambda d: d), ("shrunk.txt", 1, shrunk_literals),
                                 ("reduce1.txt", 2, reduced_literals), ("reduce2.txt", 3, reduced_literals),
                                 ("reduce3.txt", 4, reduced_literals), ("reduce4.txt", 5, reduced_literals),
                                 ("deflated.txt", 8, lambda d: zlib.compress(d, 9)[2:-4]),
                                 ("descriptor.txt", 8, lambda d: zlib.compress(d, 9)[2:-4])]:
        text = plain_text(name)
        archive.add(name, method, encode(text), zlib.crc32(text), len(text), password,
                    descriptor=name == "descriptor.txt")
        made.append((name, method, text))
    if corpus:
        for source in ["small-shrink.zip", "small-reduce4.zip", "small-implode.zip", "implode-4k-2trees.zip",
                       "implode-8k-3trees.zip"]:
            for name, method, flags, data, crc, size in corpus_members(os.path.join(corpus, source)):
                archive.add("corpus-" + name, method, data, crc, size, password, method_flags=flags)
    blob = archive.bytes()
    # Python's own decrypter reads back what it can decompress.
    with zipfile.ZipFile(io.BytesIO(blob)) as z:
        for name, method, text in made:
            if method in (0, 8):
                assert z.read(name, pwd=password) == text, name
    return blob, made


def main():
    out_path, password = sys.argv[1], sys.argv[2].encode()
    corpus = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
    blob, made = build(password, corpus)
    expected = os.path.join(os.path.dirname(os.path.abspath(out_path)), "expected")
    os.makedirs(expected, exist_ok=True)
    for name, _method, text in made:
        with open(os.path.join(expected, name), "wb") as f:
            f.write(text)
    with open(out_path, "wb") as f:
        f.write(blob)


if __name__ == "__main__":
    main()
