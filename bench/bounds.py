#!/usr/bin/env python3
"""Measures the resource bounds of `corvix -t` on archives built to stress them.

    bench/bounds.py [--corvix PATH] [--scale S] [--shared-corpus DIR] [-o FILE]

Three families of archives, written to a temporary directory:

  real size      one member whose real size grows (stored and deflated):
                 peak memory must not grow with it;
  declared size  a few real bytes under declared sizes up to 4 GiB - 1:
                 nothing may be allocated or waited for on the strength of
                 a header field;
  cut short      members whose data run out long before their declared
                 compressed size (the rest of the archive and then the end
                 of the file follow), for every method: the run must end
                 promptly with an error, whatever the declared size.

Each archive is tested once; the table gives the exit status, the peak
resident memory (from GNU time) and the wall-clock time.  The script prints
a Markdown report and, with -o, writes it to FILE as well.  It asserts
nothing: it is a measurement, to be read.
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import zlib

FIXED_DATE = (2024 - 1980) << 9 | 1 << 5 | 2
FIXED_TIME = 3 << 11 | 4 << 5 | 3


class ZipWriter:
    """A byte-level archive writer whose header fields may lie."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.central = bytearray()
        self.count = 0

    def member(self, name, method, chunks, crc, csize, usize, ver=20):
        """Writes a member whose data are `chunks` (an iterable of bytes),
        declaring crc, csize and usize as given."""
        name = name.encode()
        offset = self.f.tell()
        self.f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, ver, 0, method, FIXED_TIME, FIXED_DATE, crc,
                                 csize, usize, len(name), 0) + name)
        for chunk in chunks:
            self.f.write(chunk)
        self.central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0300 | ver, ver, 0, method, FIXED_TIME,
                                    FIXED_DATE, crc, csize, usize, len(name), 0, 0, 0, 0, 0o644 << 16,
                                    offset) + name
        self.count += 1

    def close(self):
        start = self.f.tell()
        self.f.write(self.central)
        self.f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, self.count, self.count, len(self.central),
                                 start, 0))
        self.f.close()


def sample_block(seed, size=1 << 20):
    """A megabyte that deflates to about half: words over a small alphabet."""
    rng = random.Random(seed)
    return bytes(rng.choices(b"abcdefghijklmnop \n", k=size))


def deflated(block, megabytes):
    """(chunks, crc, csize, usize) of `megabytes` copies of block, deflated."""
    comp = zlib.compressobj(1, zlib.DEFLATED, -15)
    chunks, crc = [], 0
    for _ in range(megabytes):
        chunks.append(comp.compress(block))
        crc = zlib.crc32(block, crc)
    chunks.append(comp.flush())
    return chunks, crc, sum(map(len, chunks)), len(block) * megabytes


def corpus_streams(corpus):
    """{method: raw compressed data} of one member per historic method in the shared corpus."""
    found = {}
    if not corpus or not os.path.isdir(corpus):
        return found
    for arc in sorted(os.listdir(corpus)):
        if not arc.endswith(".zip"):
            continue
        blob = open(os.path.join(corpus, arc), "rb").read()
        end = blob.rfind(b"PK\x05\x06")
        if end < 0:
            continue
        count, _, cd = struct.unpack_from("<HII", blob, end + 10)
        for _ in range(count):
            method, = struct.unpack_from("<H", blob, cd + 10)
            csize, = struct.unpack_from("<I", blob, cd + 20)
            nlen, xlen, clen = struct.unpack_from("<HHH", blob, cd + 28)
            off, = struct.unpack_from("<I", blob, cd + 42)
            cd += 46 + nlen + xlen + clen
            lnlen, lxlen = struct.unpack_from("<HH", blob, off + 26)
            data = blob[off + 30 + lnlen + lxlen:off + 30 + lnlen + lxlen + csize]
            if method in (1, 2, 3, 4, 5, 6) and len(data) > len(found.get(method, b"")):
                found[method] = data
    return found


def run(corvix, archive):
    """(status, peak KB, seconds) of `corvix -tqq archive`.  GNU time reports
    the peak: a child forked from this script would inherit the script's own
    high-water mark, which holds the archive's data."""
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", corvix, "-tqq", archive], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    peak = int(proc.stderr.decode().strip().splitlines()[-1])
    return proc.returncode, peak, seconds


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--corvix", default=os.path.join(here, "..", "build-perf", "corvix"))
    p.add_argument("--scale", type=float, default=1.0, help="multiplies the real sizes (1: up to 256 MB)")
    p.add_argument("--shared-corpus", default=os.path.join(here, "..", "..", "shared", "corpus"))
    p.add_argument("-o", dest="out")
    a = p.parse_args()
    if not os.access(a.corvix, os.X_OK):
        sys.exit(f"no {a.corvix}: build first (see docs/performance.md)")

    block = sample_block(7)
    rows = []
    with tempfile.TemporaryDirectory(prefix="corvix-bounds.") as tmp:
        def measure(family, label, method, write):
            path = os.path.join(tmp, "a.zip")
            w = ZipWriter(path)
            csize, usize, real = write(w)
            w.close()
            status, peak, seconds = run(a.corvix, path)
            rows.append((family, label, method, csize, usize, real, status, peak, seconds))
            print(f"{family:13} {label:34} status {status:2}  {peak:7} KB  {seconds:7.3f} s", file=sys.stderr)

        # Real size grows.
        for mb in sorted({max(1, int(n * a.scale)) for n in (1, 16, 64, 256)}):
            def write_deflated(w, mb=mb):
                chunks, crc, csize, usize = deflated(block, mb)
                w.member("big", 8, chunks, crc, csize, usize)
                return csize, usize, csize

            def write_stored(w, mb=mb):
                crc = 0
                for _ in range(mb):
                    crc = zlib.crc32(block, crc)
                w.member("big", 0, (block for _ in range(mb)), crc, len(block) * mb, len(block) * mb)
                return len(block) * mb, len(block) * mb, len(block) * mb

            measure("real size", f"{mb} MB deflated", 8, write_deflated)
            measure("real size", f"{mb} MB stored", 0, write_stored)

        # Declared size grows over 4 KiB of real data.
        small = block[:4096]
        small_deflated = zlib.compress(small, 6)[2:-4]
        for usize in (4096, 1 << 20, 1 << 30, 0xFFFFFFFF):
            def write_declared(w, usize=usize):
                w.member("small", 8, [small_deflated], zlib.crc32(small), len(small_deflated), usize)
                return len(small_deflated), usize, len(small_deflated)

            measure("declared size", f"size {usize}", 8, write_declared)
        for csize in (1 << 20, 0xFFFFFFFF):
            def write_stored_claim(w, csize=csize):
                w.member("small", 0, [small], zlib.crc32(small), csize, csize)
                return csize, csize, len(small)

            measure("declared size", f"stored, sizes {csize}", 0, write_stored_claim)

        # Cut short: data run out long before the declared compressed size.
        chunks, crc, csize, usize = deflated(block, 16)
        head = b"".join(chunks)[:65536]
        for declared in (csize, 0xFFFFFFFF):
            def write_cut_deflate(w, declared=declared):
                w.member("cut", 8, [head], crc, declared, usize)
                return declared, usize, len(head)

            measure("cut short", f"deflate, 64 KiB of {declared}", 8, write_cut_deflate)
        noise = random.Random(11).randbytes(65536)
        streams = corpus_streams(a.shared_corpus)
        for method in (1, 2, 3, 4, 5, 6):
            sources = [("noise", noise)]
            if method in streams:
                half = streams[method][:len(streams[method]) // 2]
                sources.append(("half of a real stream", half))
            for what, data in sources:
                def write_cut(w, method=method, data=data):
                    w.member("cut", method, [data], 0, 0xFFFFFFFF, 0xFFFFFFFF, ver=10)
                    return 0xFFFFFFFF, 0xFFFFFFFF, len(data)

                measure("cut short", f"method {method}, {what}", method, write_cut)

    peaks = [r[7] for r in rows]
    lines = ["# Resource bounds of `corvix -t`", "",
             f"Measured by `bench/bounds.py` on {time.strftime('%Y-%m-%d', time.gmtime())}, "
             f"{os.cpu_count()} cores, with `{os.path.relpath(a.corvix)}`. Peak memory is the peak resident set "
             "of the process (GNU time); sizes are in bytes.", "",
             "| archive | member | method | declared compressed | declared size | real data | status | peak KB | seconds |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for family, label, method, csize, usize, real, status, peak, seconds in rows:
        lines.append(f"| {family} | {label} | {method} | {csize} | {usize} | {real} | {status} | {peak} | "
                     f"{seconds:.3f} |")
    lines += ["", f"Peak memory over all {len(rows)} runs: {min(peaks)} to {max(peaks)} KB. "
              f"Slowest run that did not read real data past 64 KiB: "
              f"{max(r[8] for r in rows if r[5] <= 65536):.3f} s."]
    report = "\n".join(lines) + "\n"
    print(report)
    if a.out:
        with open(a.out, "w") as f:
            f.write(report)


if __name__ == "__main__":
    main()
