#!/usr/bin/env python3
"""Makes samples/sample.zip, the small archive the quick start runs corvix on.

Deterministic: fixed contents and time stamps, so the committed file can be
made again byte for byte.
"""
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "samples", "sample.zip")
STAMP = (1994, 8, 28, 12, 0, 0)

files = [
    ("sample/", None, zipfile.ZIP_STORED),
    ("sample/readme.txt",
     b"This archive was made by the Corvix project's own script.\n"
     b"Try: corvix -l samples/sample.zip, corvix -t samples/sample.zip,\n"
     b"and corvix -d /tmp/out samples/sample.zip.\n", zipfile.ZIP_DEFLATED),
    ("sample/numbers.txt", "".join(f"{i:5d} {i * i:10d}\n" for i in range(2000)).encode(),
     zipfile.ZIP_DEFLATED),
    ("sample/stored.bin", bytes(range(256)) * 4, zipfile.ZIP_STORED),
]

with zipfile.ZipFile(OUT, "w") as z:
    z.comment = b"Corvix sample archive."
    for name, data, method in files:
        info = zipfile.ZipInfo(name, STAMP)
        info.compress_type = method
        info.create_system = 3
        info.external_attr = ((0o40755 if data is None else 0o100644) << 16) | (0x10 if data is None else 0)
        z.writestr(info, data if data is not None else b"")
print(OUT)
