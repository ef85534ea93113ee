#!/usr/bin/env python3
"""Changes a share of a tree's directories, chosen at random, before a timed
rebuild: the work a rebuild meets when some of the tree changed since the
last one.

    bench/churn.py LISTING [--share 0.01] [--seed N]

LISTING holds one directory a line (the `.list` file bench/run.py writes
beside each tree, `find ROOT -type d`). In each chosen directory a
subdirectory is made and removed again: the directory's change time moves
on, and its listing ends as it was, so the tree file a build writes stays
the same from run to run and every run measures the same work.

Each call draws a new sample, from a sequence fixed by the seed: the number
of the call is kept in LISTING.churn. The script then waits 0.1 s, past
the 50 ms before a build's start in which a changed directory is not yet
trusted (a rebuild a quarter of an hour later never meets it); without the
wait, the next build would list this sample again besides its own.
"""

import argparse
import os
import random
import time

SCRATCH = b".zera2-bench-churn"


def next_call(counter):
    try:
        with open(counter) as f:
            number = int(f.read() or 0)
    except FileNotFoundError:
        number = 0
    with open(counter, "w") as f:
        f.write(str(number + 1))
    return number


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("listing")
    parser.add_argument("--share", type=float, default=0.01)
    parser.add_argument("--seed", type=int, default=15)
    options = parser.parse_args()
    with open(options.listing, "rb") as f:
        folders = f.read().splitlines()
    rng = random.Random(f"{options.seed}-{next_call(options.listing + '.churn')}")
    for folder in rng.sample(folders, max(1, round(len(folders) * options.share))):
        scratch = os.path.join(folder, SCRATCH)
        os.mkdir(scratch)
        os.rmdir(scratch)
    time.sleep(0.1)


if __name__ == "__main__":
    main()
