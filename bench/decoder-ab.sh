#!/usr/bin/env bash
# Compares the decoders of the working tree with those of revision REV on
# the members of the given archives (shrunk, reduced, imploded, deflated,
# Deflate64), in one process: both builds and, for deflated members,
# libdeflate decode every member in turn, ROUNDS times, and the least CPU
# time of each is printed with the ratios.  Two builds of the same code
# differ here by 1-2% from run to run, where separate processes on a busy
# machine differ by 10%.
#
#   bench/decoder-ab.sh [-r ROUNDS] [-m MIB] [-b REV_B] REV ARCHIVE...
#
# -m takes the members up to that many MiB of output from each archive
# (default 32); -b compares with revision REV_B instead of the working tree.
# KEEP_WORK=1 keeps the build and the member lists (for a profiler: run
# decoder_ab there as the script does).  Needs g++, python3 and libdeflate (libdeflate-dev).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
ROUNDS=20
MIB=32
B_REV=
while getopts "r:m:b:" opt; do
  case $opt in
    r) ROUNDS=$OPTARG ;;
    m) MIB=$OPTARG ;;
    b) B_REV=$OPTARG ;;
    *) echo "usage: bench/decoder-ab.sh [-r ROUNDS] [-m MIB] [-b REV_B] REV ARCHIVE..." >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || { echo "usage: bench/decoder-ab.sh [-r ROUNDS] [-m MIB] [-b REV_B] REV ARCHIVE..." >&2; exit 2; }
REV=$1
shift
WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvix-ab.XXXXXX")
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"' EXIT

# A: the revision's sources; B: the working tree's or REV_B's.  Each is
# built with its own tree's entry point, which calls the decoders as that
# tree has them called.
mkdir -p "$WORK/A" "$WORK/B"
git -C "$ROOT" archive "$REV" src bench/ab/entry.cpp | tar -x -C "$WORK/A"
B_SRC=$ROOT/src
B_ENTRY=$HERE/ab/entry.cpp
if [ -n "$B_REV" ]; then
  git -C "$ROOT" archive "$B_REV" src bench/ab/entry.cpp | tar -x -C "$WORK/B"
  B_SRC=$WORK/B/src
  B_ENTRY=$WORK/B/bench/ab/entry.cpp
fi
FLAGS=(-O3 -DNDEBUG -std=c++20)
build() {  # side, source tree, entry point
  local side=$1 src=$2 entry=$3 objects=()
  for file in inflate unshrink unreduce explode huffman stream; do
    [ -f "$src/decode/$file.cpp" ] || continue
    g++ "${FLAGS[@]}" -I"$src" -Dcorvix=corvix$side -c "$src/decode/$file.cpp" -o "$WORK/$side-$file.o"
    objects+=("$WORK/$side-$file.o")
  done
  g++ "${FLAGS[@]}" -I"$src" -Dcorvix=corvix$side -DAB_ENTRY=decode_$side -c "$entry" \
    -o "$WORK/$side-entry.o"
  objects+=("$WORK/$side-entry.o")
  printf '%s\n' "${objects[@]}"
}
mapfile -t A_OBJECTS < <(build A "$WORK/A/src" "$WORK/A/bench/ab/entry.cpp")
mapfile -t B_OBJECTS < <(build B "$B_SRC" "$B_ENTRY")
g++ "${FLAGS[@]}" "$HERE/ab/decoder_ab.cpp" "${A_OBJECTS[@]}" "${B_OBJECTS[@]}" -ldeflate -o "$WORK/decoder_ab"

# Each archive's members of the methods compared, as records of method,
# flags, uncompressed and compressed size (four 32-bit words) and the bytes.
LISTS=()
for archive in "$@"; do
  list="$WORK/$(basename "$archive" .zip).members"
  python3 - "$archive" "$list" "$MIB" <<'PY'
import struct, sys, zipfile
archive, out_path, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
budget = mib << 20
with zipfile.ZipFile(archive) as z, open(archive, "rb") as f, open(out_path, "wb") as out:
    for info in z.infolist():
        if info.compress_type not in (1, 2, 3, 4, 5, 6, 8, 9) or info.flag_bits & 1 or info.file_size == 0:
            continue
        if budget < info.file_size:
            break
        f.seek(info.header_offset)
        local = f.read(30)
        name_len, extra_len = struct.unpack("<HH", local[26:30])
        f.seek(info.header_offset + 30 + name_len + extra_len)
        data = f.read(info.compress_size)
        out.write(struct.pack("<4I", info.compress_type, info.flag_bits, info.file_size, len(data)) + data)
        budget -= info.file_size
PY
  LISTS+=("$list")
done
echo "A: $REV, B: ${B_REV:-the working tree}; least CPU time of $ROUNDS alternating rounds"
"$WORK/decoder_ab" "$ROUNDS" "${LISTS[@]}"
