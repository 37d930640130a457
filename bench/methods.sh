#!/usr/bin/env bash
# Times corvix on the methods of today against their reference decoders, on
# one member of the first 64 MiB of the mixed corpus's files: Deflate and
# Deflate64 (made by 7zz) against 7zz t; LZMA against 7zz t; XZ against
# 7zz t and xz -dc; Zstandard against zstd -dc.  Commands alternate, N rounds each;
# prints a Markdown table of medians and ratios.
#
#   bench/methods.sh [-n RUNS] [-b BUILD_DIR]
#
# Needs bench/corpus/mixed.zip (bench/make-corpus.py), a Release build,
# 7zz, xz, zstd and python3.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
. "$HERE/timing.sh"
bench_options "$@"
for tool in 7zz xz zstd python3 bc; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvix-methods.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The data: the mixed corpus's members in order, concatenated up to 64 MiB.
"$CORVIX" -p "$HERE/corpus/mixed.zip" | head -c $((64 << 20)) > "$WORK/blob.bin"
cd "$WORK"
7zz a -tzip -mmt=1 -mm=Deflate deflate.zip blob.bin >/dev/null
7zz a -tzip -mmt=1 -mm=Deflate64 deflate64.zip blob.bin >/dev/null
7zz a -tzip -mmt=1 -mm=LZMA lzma.zip blob.bin >/dev/null
xz -T1 -6 -k -c blob.bin > blob.xz
zstd -q -3 -c blob.bin > blob.zst
# One-member ZIPs around the very XZ stream and Zstandard frame that xz and
# zstd decode, so that every decoder of a row reads the same data.
python3 - <<'EOF'
import struct, zlib
data = open("blob.bin", "rb").read()
crc = zlib.crc32(data)
name = b"blob.bin"
for method, stream, archive in ((95, "blob.xz", "xz.zip"), (93, "blob.zst", "zstd.zip")):
    comp = open(stream, "rb").read()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, method, 0, 0x21, crc, len(comp), len(data),
                        len(name), 0) + name
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, method, 0, 0x21, crc, len(comp),
                          len(data), len(name), 0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(comp), 0)
    open(archive, "wb").write(local + comp + central + end)
EOF


# measure LABEL CMD... ; records the median of each "name=command" pair.
declare -A MED
measure() {
  local pair name r
  for ((r = 0; r < RUNS; r++)); do
    for pair in "$@"; do
      name=${pair%%=*}
      seconds bash -c "${pair#*=}" >> "t.$name"
    done
  done
  for pair in "$@"; do
    name=${pair%%=*}
    MED[$name]=$(median < "t.$name")
  done
}

measure "corvix_deflate=$CORVIX -tqq deflate.zip" "7zz_deflate=7zz t deflate.zip" \
        "corvix_deflate64=$CORVIX -tqq deflate64.zip" "7zz_deflate64=7zz t deflate64.zip"
measure "corvix_lzma=$CORVIX -tqq lzma.zip" "7zz_lzma=7zz t lzma.zip"
measure "corvix_xz=$CORVIX -tqq xz.zip" "7zz_xz=7zz t xz.zip" "xz_xz=xz -T1 -dc blob.xz"
measure "corvix_zstd=$CORVIX -tqq zstd.zip" "zstd_zstd=zstd -dc blob.zst"

ratio() { echo "scale=2; $1 / $2" | bc -l | sed 's/^\./0./'; }
echo "| method | corvix -t | peer | peer's time | ratio |"
echo "|---|---|---|---|---|"
row() { echo "| $1 | ${MED[$2]} s | $3 | ${MED[$4]} s | $(ratio "${MED[$2]}" "${MED[$4]}")× |"; }
row Deflate corvix_deflate "7zz t" 7zz_deflate
row Deflate64 corvix_deflate64 "7zz t" 7zz_deflate64
row "Deflate64 against corvix's Deflate" corvix_deflate64 "corvix -t (Deflate)" corvix_deflate
row LZMA corvix_lzma "7zz t" 7zz_lzma
row XZ corvix_xz "7zz t" 7zz_xz
row "XZ against xz -dc" corvix_xz "xz -dc" xz_xz
row Zstandard corvix_zstd "zstd -dc" zstd_zstd
