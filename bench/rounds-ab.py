#!/usr/bin/env python3
"""Times one corvix command with several builds, one run of each build per
round, the order turned by one build every round, and prints each build's
median and least time and its median over the first build's.

    bench/rounds-ab.py [-r ROUNDS] BUILD_A,BUILD_B[,...] CORVIX-ARGUMENTS...

A build is a build directory with corvix and libcorvix.so; each runs its own
library.  For a short command (a -t of small.zip takes some 15 ms) the
machine's state moves by more than the builds differ between separate series
of runs; runs that alternate one by one share that state.  Run it under
taskset for a fixed set of processors.  Output is discarded; nothing is
extracted unless the arguments say so (then give each round a fresh -d).
"""
import argparse
import os
import statistics
import subprocess
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-r", "--rounds", type=int, default=100)
    parser.add_argument("builds")
    parser.add_argument("arguments", nargs=argparse.REMAINDER)
    a = parser.parse_args()
    builds = [os.path.abspath(b) for b in a.builds.split(",")]
    times = {b: [] for b in builds}
    for r in range(a.rounds):
        turn = r % len(builds)
        for build in builds[turn:] + builds[:turn]:
            env = dict(os.environ, LD_LIBRARY_PATH=build)
            start = time.perf_counter()
            subprocess.run([os.path.join(build, "corvix")] + a.arguments, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times[build].append(time.perf_counter() - start)
    first = statistics.median(times[builds[0]])
    for build in builds:
        median = statistics.median(times[build])
        print("%-40s median %8.3f ms  least %8.3f ms  %.3f" %
              (build, median * 1e3, min(times[build]) * 1e3, median / first))


if __name__ == "__main__":
    main()
