#!/usr/bin/env python3
"""Times short commands taken in turn, round after round, so that a machine
whose speed comes and goes slows them all alike; prints each one's median
and its ratio to the first command's. Output goes to /dev/null.

    bench/interleaved.py ROUNDS COMMAND ;; COMMAND ;; ...

For example, from a tree built by bench/run.py, with a copy of the program
(as bench/run.py times it: started from the file the linker wrote, the
program took longer):

    cp build/zera2 /tmp/zera2 && cd /dev/shm/zera2-bench-250000 && KIV_DRIVE_C=$PWD LC_ALL=C \\
        python3 bench/interleaved.py 800 /usr/bin/cat DirTree.kiv ';;' /tmp/zera2 -t qz ';;' /tmp/zera2 -t sr
"""

import os
import random
import shutil
import statistics
import sys
import time


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    rounds = int(sys.argv[1])
    commands = []
    for part in " ".join(sys.argv[2:]).split(";;"):
        words = part.split()
        if not words:
            sys.exit("interleaved: an empty command")
        program = shutil.which(words[0]) or os.path.abspath(words[0])
        commands.append([program] + words[1:])
    null = os.open(os.devnull, os.O_WRONLY)
    times = [[] for _ in commands]
    for _ in range(rounds):
        order = list(range(len(commands)))
        random.shuffle(order)
        for i in order:
            start = time.perf_counter_ns()
            pid = os.posix_spawn(commands[i][0], commands[i], os.environ,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
            os.waitpid(pid, 0)
            times[i].append(time.perf_counter_ns() - start)
    first = statistics.median(times[0])
    for command, taken in zip(commands, times):
        median = statistics.median(taken)
        print("%8.3f ms  %6.3f  %s" % (median / 1e6, median / first, " ".join(command)))


if __name__ == "__main__":
    main()
