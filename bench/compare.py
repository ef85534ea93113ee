#!/usr/bin/env python3
"""Times two builds of zera2 side by side on the indexed searches: several
copies of each binary (two copies of the same bytes can differ by 10 to 20%
on a 1 ms run, depending on where each file's pages lie), taken in shuffled
rounds with hyperfine, and the median of every run of each build.

    bench/compare.py OLD NEW [--tree DIR] [--copies 3] [--rounds 30]

The tree is a folder with its DirTree.kiv built (bench/run.py leaves its
trees in place); its fragments are those of bench/run.py.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import tempfile

FRAGMENTS = ["qz", "needle", "sr", "module"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--tree", default="/var/tmp/zera2-bench-tmpfs/zera2-bench-250000")
    parser.add_argument("--copies", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=30)
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="zera2-compare-")
    try:
        binaries = []
        for label, source in (("old", options.old), ("new", options.new)):
            for copy in range(options.copies):
                path = os.path.join(folder, f"{label}{copy}")
                shutil.copy2(source, path)
                binaries.append((label, path))
        env = dict(os.environ, KIV_DRIVE_C=options.tree, LC_ALL="C")
        env.pop("DOZA", None)
        times = {(label, fragment): [] for label in ("old", "new") for fragment in FRAGMENTS}
        rng = random.Random(18)
        for _ in range(options.rounds):
            order = [(label, path, fragment) for label, path in binaries for fragment in FRAGMENTS]
            rng.shuffle(order)
            out = os.path.join(folder, "round.json")
            arguments = ["hyperfine", "-N", "--warmup", "1", "--runs", "5", "--output=null", "--style", "none",
                         "--export-json", out]
            for number, (label, path, fragment) in enumerate(order):
                arguments += ["-n", str(number), f"{path} -t {fragment}"]
            subprocess.run(arguments, env=env, cwd=options.tree, check=True, stdout=subprocess.DEVNULL)
            for result in json.load(open(out))["results"]:
                label, _, fragment = order[int(result["command"])]
                times[label, fragment] += result["times"]
        print("| fragment | old (median) | new (median) | new / old |")
        print("|---|---:|---:|---:|")
        for fragment in FRAGMENTS:
            old = statistics.median(times["old", fragment])
            new = statistics.median(times["new", fragment])
            print(f"| `{fragment}` | {old * 1000:.2f} ms | {new * 1000:.2f} ms | {new / old:.3f} |")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
