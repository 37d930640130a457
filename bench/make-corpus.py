#!/usr/bin/env python3
"""Builds the benchmark archives into bench/corpus/ (git-ignored).

    mixed.zip     ~200 MB of files from /usr/lib, /usr/share, /usr/include,
                  taken in sorted order, deflated
    stored.zip    the same files, stored
    small.zip     20,000 small files in a tree, deflated
    text.zip      text files (headers, scripts and other text outside the
                  documentation trees), deflated
    historic.zip  the shrunk and imploded members of the shared corpus,
                  copied many times (for the historic decoders)
    shrunk.zip, imploded.zip
                  the same, one method each
    bzip2.zip     the first 64 MiB of mixed.zip's files, bzip2-compressed
                  (level 9: 900k blocks)

Everything is deterministic: files are walked in sorted order, every member
gets the same fixed time stamp and the small files come from a seeded
generator.  --scale 0.1 builds a tenth of every size for quicker runs.
"""
import argparse
import os
import random
import struct
import sys
import zipfile

ROOTS = ["/usr/lib", "/usr/share", "/usr/include"]
FIXED_TIME = (2024, 1, 2, 3, 4, 6)
# The documentation trees (every package's manuals and notes) stay out
# whole: the corpus needs programs' files, not their manuals.
SKIP_TREES = ("/usr/share/doc", "/usr/share/doc-base", "/usr/share/info", "/usr/share/man")
MAX_FILE = 16 << 20
MAX_MEMBERS = 60000  # the archive format without extensions counts 65535


def skipped(path):
    return any(path == tree or path.startswith(tree + "/") for tree in SKIP_TREES)


def walk_files(roots, exts=None):
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
            dirnames.sort()
            if skipped(dirpath):
                dirnames[:] = []
                continue
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if skipped(path) or (exts and not name.endswith(exts)):
                    continue
                try:
                    if not os.path.isfile(path) or os.path.islink(path):
                        continue
                    size = os.path.getsize(path)
                    if size > MAX_FILE:
                        continue
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                yield path.lstrip("/"), data


def member(name, method):
    info = zipfile.ZipInfo(name, FIXED_TIME)
    info.compress_type = method
    info.external_attr = 0o644 << 16
    info.create_system = 3
    return info


def build_pair(out_dir, budget):
    files = []
    total = 0
    for name, data in walk_files(ROOTS):
        files.append((name, data))
        total += len(data)
        if total >= budget or len(files) >= MAX_MEMBERS:
            break
    for arc, method in (("mixed.zip", zipfile.ZIP_DEFLATED), ("stored.zip", zipfile.ZIP_STORED)):
        with zipfile.ZipFile(os.path.join(out_dir, arc), "w", allowZip64=False) as z:
            for name, data in files:
                z.writestr(member(name, method), data, compresslevel=6 if method else None)
    return files, total


def build_bzip2(out_dir, files, budget):
    total = 0
    with zipfile.ZipFile(os.path.join(out_dir, "bzip2.zip"), "w", allowZip64=False) as z:
        for name, data in files:
            z.writestr(member(name, zipfile.ZIP_BZIP2), data, compresslevel=9)
            total += len(data)
            if total >= budget:
                break
    return total


WORDS = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho "
         "sigma tau upsilon phi chi psi omega the of and to in is was for on that with as by").split()


def build_small(out_dir, count):
    rng = random.Random(20000)
    with zipfile.ZipFile(os.path.join(out_dir, "small.zip"), "w", allowZip64=False) as z:
        for i in range(count):
            name = "tree/d%02d/e%02d/f%05d.txt" % (i % 50, (i // 50) % 20, i)
            n = rng.randint(20, 400)
            text = " ".join(rng.choice(WORDS) for _ in range(n // 5 + 1))[:n] + "\n"
            z.writestr(member(name, zipfile.ZIP_DEFLATED), text.encode())


def build_text(out_dir, budget):
    total = 0
    with zipfile.ZipFile(os.path.join(out_dir, "text.zip"), "w", allowZip64=False) as z:
        for name, data in walk_files(["/usr/include", "/usr/share"], (".h", ".hpp", ".txt", ".md", ".py")):
            if b"\0" in data:
                continue
            info = member(name, zipfile.ZIP_DEFLATED)
            info.internal_attr = 1  # text
            z.writestr(info, data)
            total += len(data)
            if total >= budget:
                break


def raw_members(path, methods):
    """(header fields, name, data) of the members of `path` whose method is in methods."""
    blob = open(path, "rb").read()
    end = blob.rfind(b"PK\x05\x06")
    count, _, cd = struct.unpack_from("<HII", blob, end + 10)
    out = []
    for _ in range(count):
        (ver_made, ver_need, flags, method, mtime, mdate, crc, csize, usize, nlen, xlen, clen, _d, _ia, _ea,
         off) = struct.unpack_from("<HHHHHHIIIHHHHHII", blob, cd + 4)
        name = blob[cd + 46:cd + 46 + nlen]
        cd += 46 + nlen + xlen + clen
        if method not in methods:
            continue
        lnlen, lxlen = struct.unpack_from("<HH", blob, off + 26)
        start = off + 30 + lnlen + lxlen
        out.append((ver_need, flags & ~0x8, method, mtime, mdate, crc, csize, usize, name, blob[start:start + csize]))
    return out


def build_historic(out_dir, corpus, copies, methods=(1, 6), out_name="historic.zip"):
    sources = []
    for arc in sorted(os.listdir(corpus)) if os.path.isdir(corpus) else []:
        if arc.endswith(".zip"):
            sources += raw_members(os.path.join(corpus, arc), methods)
    if not sources:
        print("no shared corpus: %s not built" % out_name, file=sys.stderr)
        return
    local, central, offset, n = bytearray(), bytearray(), 0, 0
    for k in range(copies):
        for (ver, flags, method, mtime, mdate, crc, csize, usize, name, data) in sources:
            name = b"c%04d/" % k + name
            head = struct.pack("<IHHHHHIIIHH", 0x04034B50, ver, flags, method, mtime, mdate, crc, csize, usize,
                               len(name), 0) + name
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, ver, ver, flags, method, mtime, mdate, crc,
                                   csize, usize, len(name), 0, 0, 0, 0, 0, offset) + name
            local += head + data
            offset += len(head) + len(data)
            n += 1
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), offset, 0)
    with open(os.path.join(out_dir, out_name), "wb") as f:
        f.write(local + central + end)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--scale", type=float, default=1.0, help="fraction of the full sizes (default 1)")
    p.add_argument("--out", default=os.path.join(here, "corpus"))
    p.add_argument("--shared-corpus", default=os.path.join(here, "..", "..", "shared", "corpus"))
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    files, total = build_pair(a.out, int(200e6 * a.scale))
    print("mixed.zip / stored.zip: %d files, %d bytes" % (len(files), total))
    print("bzip2.zip: %d bytes" % build_bzip2(a.out, files, int((64 << 20) * a.scale)))
    build_small(a.out, max(1, int(20000 * a.scale)))
    print("small.zip: %d files" % max(1, int(20000 * a.scale)))
    build_text(a.out, int(50e6 * a.scale))
    print("text.zip built")
    copies = max(1, int(300 * a.scale))
    build_historic(a.out, a.shared_corpus, copies)
    build_historic(a.out, a.shared_corpus, copies, (1,), "shrunk.zip")
    build_historic(a.out, a.shared_corpus, copies, (6,), "imploded.zip")
    print("historic.zip, shrunk.zip, imploded.zip built")


if __name__ == "__main__":
    main()
