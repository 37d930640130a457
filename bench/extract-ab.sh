#!/usr/bin/env bash
# Times extraction by two builds of corvix, alternating, each first in turn,
# and prints the medians and their ratio.  Separate runs of one build move
# by several percent on a busy machine; alternating runs share its state.
#
#   bench/extract-ab.sh [-n RUNS] BUILD_A BUILD_B ARCHIVE [CORVIX OPTIONS...]
#
# BUILD_A and BUILD_B are build directories (each with corvix and
# libcorvix.so); the options default to -qq -o.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/timing.sh"
RUNS=11
if [ "${1:-}" = -n ]; then RUNS=$2; shift 2; fi
[ $# -ge 3 ] || { echo "usage: $0 [-n RUNS] BUILD_A BUILD_B ARCHIVE [OPTIONS...]" >&2; exit 2; }
A=$(cd "$1" && pwd); B=$(cd "$2" && pwd); ARCHIVE=$3; shift 3
OPTIONS=("$@")
[ ${#OPTIONS[@]} -gt 0 ] || OPTIONS=(-qq -o)
for build in "$A" "$B"; do
  [ -x "$build/corvix" ] || { echo "no $build/corvix" >&2; exit 2; }
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvix-ab.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
OUT="$WORK/out"
# Each build loads its own library, whatever its run path says.
run() { LD_LIBRARY_PATH="$1" "$1/corvix" "${OPTIONS[@]}" "$ARCHIVE" -d "$OUT"; }
one() {
  rm -rf "$OUT"; mkdir -p "$OUT"; sync
  seconds run "$1" >> "$2"
}
: > "$WORK/a"; : > "$WORK/b"
for ((r = 0; r < RUNS; r++)); do
  if ((r % 2 == 0)); then one "$A" "$WORK/a"; one "$B" "$WORK/b"
  else one "$B" "$WORK/b"; one "$A" "$WORK/a"; fi
done
a=$(median < "$WORK/a"); b=$(median < "$WORK/b")
echo "A $a s  B $b s  B/A $(echo "scale=3; $b / $a" | bc -l | sed 's/^\./0./')"
