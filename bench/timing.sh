# Shared by the benchmark scripts (sourced, not run).
# Seconds of wall-clock time of one command (output discarded).  The
# clock is bash's own: starting `date` before and after would add two
# process starts to every time, a large share of a short run's.
seconds() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  end=$EPOCHREALTIME
  # Its decimal mark is the locale's.
  echo "${end/,/.} - ${start/,/.}" | bc -l
}
# The median of the numbers on standard input, four decimals (a tenth of a
# millisecond: a short run's ratio is not the rounding's).
median() { sort -g | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.4f\n", m}'; }
# The options of the scripts that time the corvix command: -n RUNS
# (default 5) and -b BUILD_DIR (default build-perf).  Sets RUNS, BUILD and
# CORVIX (the caller sets HERE and ROOT), and stops unless the build and
# the benchmark corpus are there.
bench_options() {
  RUNS=5
  BUILD="$ROOT/build-perf"
  local opt OPTIND=1
  while getopts "n:b:" opt; do
    case $opt in
      n) RUNS=$OPTARG ;;
      b) BUILD=$OPTARG ;;
      *) echo "usage: $0 [-n RUNS] [-b BUILD_DIR]" >&2; exit 2 ;;
    esac
  done
  CORVIX="$BUILD/corvix"
  [ -x "$CORVIX" ] || { echo "no $CORVIX: build first" >&2; exit 2; }
  # The build's own library, whatever its run path says (a build directory
  # copied elsewhere still names the one it was built in).
  BUILD=$(cd "$BUILD" && pwd)
  export LD_LIBRARY_PATH="$BUILD${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  [ -f "$HERE/corpus/mixed.zip" ] || { echo "no corpus: run bench/make-corpus.py first" >&2; exit 2; }
}
