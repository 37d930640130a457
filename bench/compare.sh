#!/usr/bin/env bash
# Times corvix against 7zz and bsdtar on the archives of bench/corpus/
# (made by bench/make-corpus.py), alternating the commands, N runs each, and
# writes docs/performance.md (medians and ratios) and docs/performance.png.
#
#   bench/compare.sh [-n RUNS] [-b BUILD_DIR]
#
# The build should be a Release build:
#   cmake -S . -B build-perf -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-perf
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
. "$HERE/timing.sh"
bench_options "$@"
CORPUS="$HERE/corpus"
for tool in 7zz bsdtar gnuplot /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvix-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
OUT="$WORK/out"
RESULTS="$WORK/results"
: > "$RESULTS"

fresh() { rm -rf "$OUT"; mkdir -p "$OUT"; }

# The commands, by name.  corvix runs with its default threads (every
# usable processor) and, as "corvix1", with one.
c_corvix_t() { "$CORVIX" -tqq "$1"; }
c_corvix1_t() { CORVIX_THREADS=1 "$CORVIX" -tqq "$1"; }
c_corvix1_x() { CORVIX_THREADS=1 "$CORVIX" -qq -o "$1" -d "$OUT"; }
c_7zz_t() { 7zz t "$1"; }
c_corvix_x() { "$CORVIX" -qq -o "$1" -d "$OUT"; }
c_7zz_x() { 7zz x -y -o"$OUT" "$1"; }
c_bsdtar_x() { bsdtar -xf "$1" -C "$OUT"; }
c_7zz_start() { 7zz t "$CORPUS/empty.zip"; }

# Runs the named commands in turn, RUNS rounds, and records each median.
measure() {
  local archive=$1; shift
  local name r
  for name in "$@"; do : > "$WORK/t.$name"; done
  for ((r = 0; r < RUNS; r++)); do
    for name in "$@"; do
      # Outside the timing: an empty output directory, and the previous
      # run's written data out of the page cache's dirty list.
      fresh; sync
      seconds "c_$name" "$CORPUS/$archive" >> "$WORK/t.$name"
    done
  done
  for name in "$@"; do echo "$archive $name $(median < "$WORK/t.$name")" >> "$RESULTS"; done
}
get() { awk -v a="$1" -v n="$2" '$1 == a && $2 == n {print $3}' "$RESULTS"; }
ratio() { echo "scale=3; $1 / $2" | bc -l | sed 's/^\./0./'; }
min() { echo "if ($1 < $2) $1 else $2" | bc -l | sed 's/^\./0./'; }

# 7zz's own start-up, measured on an archive with one empty member.
python3 - "$CORPUS/empty.zip" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr(zipfile.ZipInfo("empty", (2024, 1, 1, 0, 0, 0)), b"")
EOF

ARCHIVES=${ARCHIVES:-mixed stored small text historic shrunk imploded}
# Archives of historic methods, which 7zz can only test: their rows compare
# against 7zz's time less its start-up.
is_historic() { case $1 in historic|shrunk|imploded) return 0 ;; *) return 1 ;; esac; }
for a in $ARCHIVES; do
  [ -f "$CORPUS/$a.zip" ] || continue
  echo "== $a.zip" >&2
  measure "$a.zip" corvix_t corvix1_t 7zz_t
  is_historic "$a" || measure "$a.zip" corvix_x corvix1_x 7zz_x bsdtar_x
done
measure empty.zip 7zz_t

# Peak memory of corvix -t and -p on a small and a large archive, the
# stored one and the bzip2 one (whose blocks are the largest buffers), with
# one thread and with every processor.
peak() {
  env CORVIX_THREADS="$1" /usr/bin/time -v "$CORVIX" "$2" "$3" 2>&1 >/dev/null |
    awk -F': ' '/Maximum resident/ {print $2}'
}
THREADS_ALL=$(nproc)
MEMORY=""
for threads in 1 "$THREADS_ALL"; do
  for opt in -tqq -p; do
    MEMORY="$MEMORY| $threads | \`corvix $opt\` | $(peak "$threads" "$opt" "$CORPUS/historic.zip") | $(peak "$threads" "$opt" "$CORPUS/mixed.zip") | $(peak "$threads" "$opt" "$CORPUS/stored.zip") | $(peak "$threads" "$opt" "$CORPUS/bzip2.zip") |
"
  done
done

START=$(get empty.zip 7zz_t)
DOC="$ROOT/docs/performance.md"
# Sections measured by other scripts (bench/methods.sh) follow the marker
# and are kept as they are.
MARKER='<!-- measured by other scripts, kept by compare.sh -->'
KEPT=$(sed -n "/^$MARKER\$/,\$p" "$DOC" 2>/dev/null)
DAT="$WORK/chart.dat"
: > "$DAT"
{
  echo "# Performance"
  echo
  echo "Medians of $RUNS alternating runs on $(nproc) cores, $(date -u +%Y-%m-%d). Times in seconds;"
  echo "a ratio is corvix's time over the peer's (below 1: corvix is faster)."
  echo
  echo "corvix ran with its default threads ($THREADS_ALL here, every usable processor) and with"
  echo "CORVIX_THREADS=1; \"1 thr.\" columns and ratios are the one-thread runs."
  echo
  echo "| archive | size | corvix -t | 1 thr. | 7zz t | -t ratio | 1 thr. | corvix -d | 1 thr. | 7zz x | bsdtar -xf | -d ratio to faster | 1 thr. |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for a in $ARCHIVES; do
    [ -f "$CORPUS/$a.zip" ] || continue
    size=$(du -m "$CORPUS/$a.zip" | cut -f1)
    ct=$(get "$a.zip" corvix_t); ct1=$(get "$a.zip" corvix1_t); zt=$(get "$a.zip" 7zz_t)
    if is_historic "$a"; then
      net=$(echo "$zt - $START" | bc -l | sed 's/^\./0./')
      echo "| $a.zip | ${size} MB | $ct | $ct1 | $zt (net $net) | $(ratio "$ct" "$net") | $(ratio "$ct1" "$net") | | | | | | |"
      echo "$a $ct $ct1 $net 0 0 0" >> "$DAT"
    else
      cx=$(get "$a.zip" corvix_x); cx1=$(get "$a.zip" corvix1_x); zx=$(get "$a.zip" 7zz_x); bx=$(get "$a.zip" bsdtar_x)
      faster=$(min "$zx" "$bx")
      echo "| $a.zip | ${size} MB | $ct | $ct1 | $zt | $(ratio "$ct" "$zt") | $(ratio "$ct1" "$zt") | $cx | $cx1 | $zx | $bx | $(ratio "$cx" "$faster") | $(ratio "$cx1" "$faster") |"
      echo "$a $ct $ct1 $zt $cx $cx1 $faster" >> "$DAT"
    fi
  done
  echo
  echo "7zz's start-up (an archive with one empty member): $START s; the ratios of historic.zip,"
  echo "shrunk.zip and imploded.zip are taken against 7zz's time less that start-up."
  echo
  echo "Peak resident memory (KB):"
  echo
  echo "| threads | command | historic.zip | mixed.zip | stored.zip (members up to 16 MB) | bzip2.zip |"
  echo "|---:|---|---:|---:|---:|---:|"
  printf '%s' "$MEMORY"
  echo
  echo "The archives: mixed.zip ~200 MB of files from /usr/lib, /usr/share and /usr/include in sorted"
  echo "order, deflated; stored.zip the same files stored; small.zip 20,000 small text files in a tree;"
  echo "text.zip headers and other text; historic.zip the shrunk and imploded members of the shared"
  echo "test corpus, copied many times; shrunk.zip and imploded.zip the same, one method each."
  echo
  echo "![chart](performance.png)"
  echo
  echo "## How to reproduce"
  echo
  echo '```'
  echo "cmake -S . -B build-perf -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-perf"
  echo "python3 bench/make-corpus.py          # --scale 0.1 for a quick run"
  echo "bench/compare.sh -n $RUNS"
  echo "cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVIX_BENCH=ON && cmake --build build-bench"
  echo "build-bench/bench/bench_inflate; build-bench/bench/bench_historic"
  echo "python3 bench/bounds.py -o docs/bounds.md   # peak memory and prompt ends (docs/bounds.md)"
  echo "bench/methods.sh -n 5 -b build-perf           # the methods of today against their reference decoders"
  echo "bench/decoder-ab.sh REV bench/corpus/*.zip    # the decoders of REV and of the working tree, one process"
  echo "bench/extract-ab.sh -n 31 BUILD_A BUILD_B bench/corpus/small.zip  # two builds' extraction, alternating"
  echo "bench/rounds-ab.py -r 100 BUILD_A,BUILD_B -tqq bench/corpus/small.zip  # a short command, a run of each per round"
  echo '```'
  if [ -n "$KEPT" ]; then echo; echo "$KEPT"; fi
} > "$DOC"

gnuplot <<EOF
set terminal pngcairo size 900,500
set output "$ROOT/docs/performance.png"
set title "corvix against the faster peer (median seconds)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel "seconds"
set key outside below horizontal
set yrange [0:*]
plot "$DAT" using 2:xtic(1) title "corvix -t", '' using 3 title "corvix -t, 1 thread", \
     '' using 4 title "7zz t", '' using 5 title "corvix -d", '' using 6 title "corvix -d, 1 thread", \
     '' using 7 title "faster of 7zz x, bsdtar -xf"
EOF
cat "$DOC"
