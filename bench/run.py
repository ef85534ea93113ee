#!/usr/bin/env python3
"""Runs zera2 side by side with find, fd and plocate on generated trees and
writes a Markdown table of medians, the fastest and slowest run, and ratios.

    bench/run.py [--sizes 50000,250000,1000000] [--disk 250000,1000000] [--runs N]
                 [--tasks build,indexed,live,memory,shell,zoxide,cold,2core,hourly,wide]
                 [--rounds N]

Trees go to a tmpfs (/dev/shm, or a private one where /dev/shm has too few
inodes) and, for --disk, to /var/tmp; each is generated
once by gen_tree.py (seeded) and kept for later runs. Every timing is the
median of hyperfine's runs after a warm-up, with a warm cache. Needs
hyperfine, fd-find, plocate and time (Debian packages) and build/zera2.

A build is timed four ways: the rebuild of a tree unchanged since the last
build, the rebuild after bench/churn.py changed 1% of its directories
(before every run), and the full walk (ZERA2_REBUILD=full) with the
read-ahead threads and on one thread; the ratios of every build row are
taken to the full walk. The memory task adds the sizes of the tree file and
of the state file kept beside it; the hourly task the processor time of a
rebuild every 15 minutes against one full build an hour.

The wide task times the walks of zera2 alone, with the read-ahead threads
and on one thread, on all processors and on two, on the widest fan-outs
(WIDE), and their peak memory; it needs hyperfine and time only.

The zoxide task (`--tasks zoxide` runs it alone) jumps with kiv and with
zoxide's z (Debian's zoxide; bash, zsh and fish, each where installed)
on the tree of 250,000 directories, its database holding 1,000 of them,
in --rounds rounds of 200 jumps in one shell each, beside the floors of
a jump that starts a program; the figure of each is the median over the
rounds, its ratio the median of the rounds' ratios to z. What results.md
holds below its notes line is kept from run to run.
"""

import argparse
import atexit
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ZERA2 = os.path.join(ROOT, "build", "zera2")

# Fragments: a handful of matches or thousands, of two characters or six.
FRAGMENTS = [("qz", "selective, 2"), ("needle", "selective, 6"), ("sr", "frequent, 2"), ("module", "frequent, 6")]


def install_copy():
    """Runs a copy of build/zera2, as installing it makes one: started from
    the file the linker wrote, the program took some 0.05 ms longer on every
    run (about a twentieth of an indexed search) than started from a copy of
    the same bytes; why, was not found."""
    global ZERA2
    folder = tempfile.mkdtemp(prefix="zera2-bench-bin-")
    atexit.register(shutil.rmtree, folder, True)
    copy = os.path.join(folder, "zera2")
    shutil.copy2(ZERA2, copy)
    ZERA2 = copy


def tool(name):
    path = shutil.which(name)
    if path is None:
        sys.exit(f"bench: {name} is not installed")
    return path


def tmpfs_location(requested, sizes):
    """A tmpfs with inodes enough for the largest tree (three per
    directory, with its files): /dev/shm when it has them, else, as root, a
    private tmpfs mounted for the benchmarks."""
    if requested:
        return requested
    needed = 4 * max(sizes, default=0)
    if os.statvfs("/dev/shm").f_favail >= needed:
        return "/dev/shm"
    private = "/var/tmp/zera2-bench-tmpfs"
    os.makedirs(private, exist_ok=True)
    if not os.path.ismount(private):
        if os.geteuid() != 0:
            sys.exit("bench: /dev/shm has too few inodes; mount a tmpfs with nr_inodes=0 and pass --tmpfs")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16G,nr_inodes=0", "zera2-bench", private], check=True)
    return private


def prepare(location, size):
    tree = os.path.join(location, f"zera2-bench-{size}")
    stamp = tree + ".done"
    if not os.path.exists(stamp):
        shutil.rmtree(tree, ignore_errors=True)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_tree.py"), tree, str(size)], check=True)
        open(stamp, "w").close()
    # The targets of the jump against zoxide, each named by its fragment alone.
    for name in JUMP_TARGETS:
        os.makedirs(os.path.join(tree, "jump", name), exist_ok=True)
    env = dict(os.environ, KIV_DRIVE_C=tree, LC_ALL="C")
    env.pop("DOZA", None)
    subprocess.run([ZERA2, "-s"], env=env, cwd=tree, stdout=subprocess.DEVNULL)
    database = tree + ".plocate.db"
    subprocess.run(["updatedb", "--prunefs", "", "--prunepaths", "", "--prunenames", "", "-l", "0",
                    "-U", tree, "-o", database], check=True)
    listing = tree + ".list"
    with open(listing, "wb") as f:
        subprocess.run(["find", tree, "-type", "d"], stdout=f, check=True)
    return tree, env, database, listing


def hyperfine(commands, env, cwd, runs, output="pipe", warmup=1, prepare=None, detail=False):
    """Median seconds of each command (a name -> shell-free command, or a
    name -> command and the command to run before each of its runs). The
    output goes through a pipe by default: grep, for one, stops at its first
    match when it sees /dev/null. `prepare` runs before every run of every
    command, after a command's own. With `detail`, each is hyperfine's whole
    result (median, min, max, user, system: means of processor seconds)."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        arguments = [tool("hyperfine"), "-N", "-i", f"--output={output}", "--warmup", str(warmup),
                     "--runs", str(runs), "--export-json", out.name, "--style", "none"]
        preparations = [c[2] if len(c) > 2 else None for c in commands]
        if prepare or any(preparations):
            for own in preparations:
                both = " && ".join(p for p in (own, prepare) if p)
                arguments += ["--prepare", f"sh -c '{both}'" if both else "true"]
        for name, command, *_ in commands:
            arguments += ["-n", name, command]
        subprocess.run(arguments, env=env, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
        results = json.load(open(out.name))["results"]
    if detail:
        return {r["command"]: r for r in results}
    return {r["command"]: r["median"] for r in results}


def add_rows(rows, label, task, commands, results, reference):
    """The rows of one comparison: median, its ratio to the reference
    command's, and the fastest and slowest run."""
    for name, *_ in commands:
        r = results[name]
        rows.append((label, task, name, r["median"], r["median"] / results[reference]["median"], r["min"], r["max"]))


def hyperfine_in_turn(commands, env, cwd, runs, rounds, output="pipe", spread=False, prepare=None, warmup=1):
    """Median seconds of each command, from `rounds` calls of hyperfine with
    runs // rounds runs each, the order of the commands turned every round:
    short commands on a machine whose speed comes and goes then meet the
    same speeds, which runs of one command after the other do not. With
    `spread`, each is (median, first quartile, third quartile); `prepare`,
    a shell command, runs before every run."""
    times = {name: [] for name, _ in commands}
    for turn in range(rounds):
        order = commands[turn % len(commands):] + commands[:turn % len(commands)]
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            arguments = [tool("hyperfine"), "-N", "-i", f"--output={output}", "--warmup", str(warmup),
                         "--runs", str(max(runs // rounds, 2)), "--export-json", out.name, "--style", "none"]
            if prepare:
                arguments += ["--prepare", f"sh -c '{prepare}'"]
            for name, command in order:
                arguments += ["-n", name, command]
            subprocess.run(arguments, env=env, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
            for result in json.load(open(out.name))["results"]:
                times[result["command"]] += result["times"]
    if spread:
        return {name: (statistics.median(taken), *statistics.quantiles(taken, n=4)[::2], min(taken), max(taken))
                for name, taken in times.items()}
    return {name: statistics.median(taken) for name, taken in times.items()}


def peak_memory(command, env, cwd):
    """Peak resident size in KiB, from /usr/bin/time -v."""
    result = subprocess.run([tool("time"), "-v"] + command, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    for line in result.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split()[-1])
    return None


# The row of the indexed search that reads the tree file and searches nothing.
READ_FLOOR = "read floor (64 KiB reads, static)"


def static_program(source):
    """bench/`source` built as zera2 is linked (statically, where the C
    library allows it), into the temporary folder; its path."""
    built = os.path.join(tempfile.gettempdir(), "zera2-" + os.path.splitext(source)[0].replace("_", "-"))
    compiled = subprocess.run(["cc", "-O2", "-static", "-o", built, os.path.join(HERE, source)],
                              stderr=subprocess.DEVNULL)
    if compiled.returncode != 0:
        subprocess.run(["cc", "-O2", "-o", built, os.path.join(HERE, source)], check=True)
    return built


def shell(words):
    return " ".join(words)


def bench_tree(label, location, size, runs, rows, memory, files, tasks):
    tree, env, database, listing = prepare(location, size)
    floor = os.path.join(tempfile.gettempdir(), "zera2-walk-floor")
    subprocess.run(["cc", "-O2", "-o", floor, os.path.join(HERE, "walk_floor.c")], check=True)
    read_floor = static_program("read_floor.c")
    tree_file = os.path.join(tree, "DirTree.kiv")
    fd = tool("fdfind")

    build = rebuilds(listing) + [
        ("find -xdev -type d", f"find {tree} -xdev -type d"),
        ("fdfind (all threads)", f"{fd} -t d -H -I -u . {tree}"),
        ("fdfind -j1", f"{fd} -j1 -t d -H -I -u . {tree}"),
        # hyperfine -N splits on blanks: the empty prune lists take the "=" form.
        ("updatedb (plocate)", f"updatedb --prunefs= --prunepaths= --prunenames= -l 0 -U {tree} -o {database}.new"),
        ("walk floor (getdents64)", f"{floor} {tree}"),
    ]
    if "build" in tasks:
        add_rows(rows, label, "build", build, hyperfine(build, env, tree, runs, detail=True), FULL_WALK)

    for fragment, kind in FRAGMENTS if "indexed" in tasks else []:
        commands = [
            (f"zera2 -t {fragment}", f"{ZERA2} -t {fragment}"),
            (f"plocate -i {fragment}", f"plocate -d {database} -i {fragment}"),
            (f"grep -F -i {fragment}", f"grep -F -i {fragment} {listing}"),
            ("cat DirTree.kiv", f"cat {tree_file}"),
            (READ_FLOOR, f"{read_floor} {tree_file}"),
        ]
        # Milliseconds each, on a machine whose load comes and goes: many
        # runs, in 25 rounds that take the commands in turn, so that the
        # median stands still from one benchmark to the next.
        # cat writes to /dev/null, so that its time is that of reading the
        # file (through a pipe it doubles with the copy into the pipe and
        # out of it); so do zera2 and plocate, next to it. grep needs the
        # pipe.
        # zera2 and cat, the pair of the target, are taken in turn with the
        # read floor (what reading the file costs a program started as
        # zera2 is, with no search at all); plocate,
        # which takes up to a few hundred times as long, apart (between
        # them it leaves the processor's caches to the next command cold).
        count = max(runs * 20, 100)
        pair = [c for c in commands if c[0].startswith(("zera2", "cat", READ_FLOOR))]
        times = hyperfine_in_turn(pair, env, tree, count, 25, "null", spread=True)
        for found in (hyperfine([c for c in commands if c[0].startswith("plocate")], env, tree, count, "null",
                                detail=True),
                      hyperfine([c for c in commands if c[0].startswith("grep")], env, tree, count, detail=True)):
            times.update({name: (r["median"], None, None, r["min"], r["max"]) for name, r in found.items()})
        reference = times[commands[0][0]][0]
        for name, _ in commands:
            median, _, _, low, high = times[name]
            rows.append((label, f"indexed search ({kind})", name, median, median / reference, low, high))

    for fragment, kind in FRAGMENTS[1:2] + FRAGMENTS[3:4] if "live" in tasks else []:
        commands = [
            (f"zera2 -n -t {fragment}", f"{ZERA2} -n -t {fragment}"),
            (f"zera2 -n -t {fragment} (one thread)", f"env ZERA2_THREADS=1 {ZERA2} -n -t {fragment}"),
            (f"find -ipath *{fragment}*", f"find {tree} -type d -ipath *{fragment}*"),
            ("fdfind (all threads)", f"{fd} -t d -p -i -H -I -u {fragment} {tree}"),
            ("fdfind -j1", f"{fd} -j1 -t d -p -i -H -I -u {fragment} {tree}"),
        ]
        add_rows(rows, label, f"live scan ({kind})", commands, hyperfine(commands, env, tree, runs, detail=True),
                 commands[0][0])

    if "cold" in tasks and location == "/var/tmp":
        bench_cold(label, tree, listing, env, rows)
    if "2core" in tasks:
        bench_two_cores(label, tree, listing, env, runs, rows)
    if "hourly" in tasks:
        bench_hourly(label, tree, listing, env, runs, rows)

    if "memory" in tasks:
        # A build first, so that the rebuild below finds every directory
        # trusted, and the sizes of the files it keeps.
        subprocess.run([ZERA2, "-s"], env=env, cwd=tree, stdout=subprocess.DEVNULL)
        time.sleep(0.1)
        files.append((label, os.path.getsize(tree_file), os.path.getsize(tree_file + ".state")))
    for name, command in [] if "memory" not in tasks else [
        ("zera2 -s (unchanged)", [ZERA2, "-s"]),
        (FULL_WALK, ["env", "ZERA2_REBUILD=full", ZERA2, "-s"]),
        ("zera2 -t needle", [ZERA2, "-t", "needle"]),
        ("zera2 -n -t needle", [ZERA2, "-n", "-t", "needle"]),
        ("find -xdev -type d", ["find", tree, "-xdev", "-type", "d"]),
        ("fdfind -j1", [fd, "-j1", "-t", "d", "-H", "-I", "-u", ".", tree]),
        ("plocate -i needle", ["plocate", "-d", database, "-i", "needle"]),
    ]:
        memory.append((label, name, peak_memory(command, env, tree)))


# The wide trees: (folders, names of this many bytes, in this many folders).
WIDE = [(100000, 96, 1), (100000, 246, 1), (160000, 96, 16)]


def prepare_wide(location, count, length, folders):
    tree = os.path.join(location, f"zera2-bench-wide-{count}-{length}-{folders}")
    stamp = tree + ".done"
    if not os.path.exists(stamp):
        shutil.rmtree(tree, ignore_errors=True)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_tree.py"), tree, str(count), "--wide", str(length),
                        "--folders", str(folders)], check=True)
        open(stamp, "w").close()
    env = dict(os.environ, KIV_DRIVE_C=tree, LC_ALL="C")
    env.pop("DOZA", None)
    return tree, env


def bench_wide(location, runs, rows, memory):
    """The walks of zera2 with and without the read-ahead threads on each
    wide tree, taken in turn (the one-thread walk is what they must not
    fall behind), on all processors and on two; the interquartile range of
    each goes to standard error, for the notes."""
    for count, length, folders in WIDE:
        tree, env = prepare_wide(location, count, length, folders)
        label = f"{count // 1000}k wide, {length}-byte names" + (f", {folders} folders" if folders > 1 else "")
        for task, commands in [
            ("build", [("zera2 -s", f"{ZERA2} -s"), ("zera2 -s (one thread)", f"env ZERA2_THREADS=1 {ZERA2} -s")]),
            ("live scan (selective)", [("zera2 -n -t needle", f"{ZERA2} -n -t needle"),
                                         ("zera2 -n -t needle (one thread)",
                                          f"env ZERA2_THREADS=1 {ZERA2} -n -t needle")]),
        ]:
            for suffix, prefix in [("", ""), (", 2 cores", "taskset -c 0,1 ")]:
                pinned = [(name, prefix + command) for name, command in commands]
                times = hyperfine_in_turn(pinned, env, tree, max(runs * 4, 20), 10, spread=True)
                reference = times[commands[0][0]][0]
                for name, _ in commands:
                    median, low, high, fastest, slowest = times[name]
                    rows.append((label + suffix, task, name, median, median / reference, fastest, slowest))
                    print(f"bench: {label}{suffix}, {name}: median {median * 1000:.1f} ms, "
                          f"quartiles {low * 1000:.1f} to {high * 1000:.1f} ms", file=sys.stderr)
        for name, command in [("zera2 -s", [ZERA2, "-s"]), ("zera2 -n -t needle", [ZERA2, "-n", "-t", "needle"])]:
            memory.append((label, name, peak_memory(command, env, tree)))
            memory.append((label, name + " (one thread)", peak_memory(command, dict(env, ZERA2_THREADS="1"), tree)))


# The row every build row is measured against.
FULL_WALK = "zera2 -s (full walk)"


def rebuilds(listing):
    """The builds of zera2, in this order: the rebuild of a tree unchanged
    since the last build (run after one, so that every directory is trusted),
    the rebuild after bench/churn.py changed 1% of its directories, and the
    full walk, with the read-ahead threads and on one thread. Each row is
    (name, command) or (name, command, what to run before each run)."""
    churn = f"{sys.executable} {os.path.join(HERE, 'churn.py')} {listing}"
    return [
        ("zera2 -s (unchanged)", f"{ZERA2} -s"),
        ("zera2 -s (1% changed)", f"{ZERA2} -s", churn),
        (FULL_WALK, f"env ZERA2_REBUILD=full {ZERA2} -s"),
        ("zera2 -s (full walk, one thread)", f"env ZERA2_REBUILD=full ZERA2_THREADS=1 {ZERA2} -s"),
    ]


def walks(tree, listing, frequent=False):
    """The builds, fd's walk with all threads, and the walks of a live scan
    with and without the read-ahead threads (with `frequent`, of a frequent
    fragment's scan too, which leaves most of the tree below its hits
    unwalked): the rows of the cold and of the 2-core tasks, each group
    with the row its ratios are taken to and that row's walk on one
    thread."""
    fd = tool("fdfind")
    scans = [("live scan (frequent)", [("zera2 -n -t module", f"{ZERA2} -n -t module"),
                                       ("zera2 -n -t module (one thread)",
                                        f"env ZERA2_THREADS=1 {ZERA2} -n -t module")],
              "zera2 -n -t module", "zera2 -n -t module (one thread)")] if frequent else []
    return [
        ("build", rebuilds(listing) + [("fdfind (all threads)", f"{fd} -t d -H -I -u . {tree}")], FULL_WALK,
         "zera2 -s (full walk, one thread)"),
        ("live scan (selective)", [("zera2 -n -t needle", f"{ZERA2} -n -t needle"),
                                     ("zera2 -n -t needle (one thread)", f"env ZERA2_THREADS=1 {ZERA2} -n -t needle"),
                                     ("fdfind (all threads)", f"{fd} -t d -p -i -H -I -u needle {tree}")],
         "zera2 -n -t needle", "zera2 -n -t needle (one thread)"),
    ] + scans


# The larger pools a cold walk is measured with too.
COLD_THREADS = (32, 64)


def bench_cold(label, tree, listing, env, rows):
    """Each walk with the page cache dropped before every run: a first
    build of a disk, a nightly rebuild. Needs root."""
    if os.geteuid() != 0:
        print("bench: the cold task needs root (drop_caches); left out", file=sys.stderr)
        return
    drop = "sync; echo 3 > /proc/sys/vm/drop_caches"
    for task, commands, reference, _ in walks(tree, listing):
        results = hyperfine([c for c in commands if c[0] != reference], env, tree, 3, warmup=0, prepare=drop,
                            detail=True)
        # The default pool and larger ones, which keep more reads in flight
        # on the device, taken in turn: a disk's speed drifts over minutes
        # (runs of one after the other made the default look 5 to 7%
        # slower, in turn it was level).
        reference_command = {c[0]: c[1] for c in commands}[reference]
        pools = [(reference, reference_command)] + [
            (f"{reference} ({count} threads)", f"env ZERA2_THREADS={count} {reference_command}")
            for count in COLD_THREADS]
        for name, (median, _, _, fastest, slowest) in hyperfine_in_turn(pools, env, tree, 6, 3, spread=True,
                                                                       prepare=drop, warmup=0).items():
            results[name] = {"median": median, "min": fastest, "max": slowest}
        add_rows(rows, label + ", cold", task, commands + pools[1:], results, reference)


def bench_two_cores(label, tree, listing, env, runs, rows):
    """Each walk on two processors only (taskset -c 0,1), warm. The walk
    with the read-ahead threads and the one on one thread, which it must
    not fall behind, are taken in turn, so that both meet the same speeds
    of the machine and the same state of its caches (this task follows the
    cold one, which drops them); the other rows are measured apart."""
    for task, commands, reference, one_thread in walks(tree, listing, frequent=True):
        pinned = [(c[0], "taskset -c 0,1 " + c[1], *c[2:]) for c in commands]
        pair = [c[:2] for c in pinned if c[0] in (reference, one_thread)]
        rest = [c for c in pinned if c[0] not in {name for name, _ in pair}]
        results = {} if not rest else hyperfine(rest, env, tree, runs, detail=True)
        for name, (median, _, _, fastest, slowest) in hyperfine_in_turn(pair, env, tree, max(runs * 2, 10), 5,
                                                                       spread=True).items():
            results[name] = {"median": median, "min": fastest, "max": slowest}
        add_rows(rows, label + ", 2 cores", task, pinned, results, reference)


def bench_hourly(label, tree, listing, env, runs, rows):
    """The processor time an hour of builds takes: a rebuild every 15
    minutes (of the tree unchanged, and with 1% of it changed) against one
    full build an hour; user and system seconds, hyperfine's means."""
    # The timer's service runs its rebuild on one thread.
    timer = ("zera2 -s (unchanged, one thread, as the timer runs it)", f"env ZERA2_THREADS=1 {ZERA2} -s")
    commands = rebuilds(listing)[:3] + [timer]
    results = hyperfine(commands, env, tree, runs, detail=True)
    cpu = {name: results[name]["user"] + results[name]["system"] for name, *_ in commands}
    hourly = [(f"{name}, every 15 minutes", 4 * cpu[name]) for name, *_ in commands[:2]]
    hourly.append((f"{FULL_WALK}, hourly", cpu[FULL_WALK]))
    hourly.append((f"{timer[0]}, every 15 minutes", 4 * cpu[timer[0]]))
    for name, seconds in hourly:
        rows.append((label, "processor time an hour", name, seconds, seconds / cpu[FULL_WALK], None, None))
    print(f"bench: {label}: rebuild every 15 minutes: {hourly[0][1]:.2f} s of CPU an hour "
          f"({hourly[1][1]:.2f} s with 1% changed each time, {hourly[3][1]:.2f} s on one thread as the "
          f"timer runs it); full build hourly: {hourly[2][1]:.2f} s", file=sys.stderr)


JUMPS = 300


def shell_scripts(shell, functions, tree, bare_file):
    """Two scripts for `shell`: one that jumps JUMPS times with kiv between
    two folders, one that runs the bare program as often with the same
    fragments and changes there with the shell's own cd."""
    first, second = os.path.join(tree, "jump", "jalpha"), os.path.join(tree, "jump", "jomega")
    if shell == "fish":
        loop = f"source {functions}\nfor i in (seq {JUMPS // 2})\nBODY\nend\n"
    else:
        loop = f". {functions}\nfor i in $(seq {JUMPS // 2}); do\nBODY\ndone\n"
    jumps = "kiv jalpha\nkiv jomega"
    bare = (f"command zera2 -o{bare_file} jalpha; cd {first}\n"
            f"command zera2 -o{bare_file} jomega; cd {second}")
    return loop.replace("BODY", jumps), loop.replace("BODY", bare)


def bench_shells(runs, rows):
    """The time a jump with kiv adds over the bare program, inside one
    running shell over hundreds of jumps: the whole script of jumps less the
    script of bare runs, each the fastest of `runs` runs taken in turn."""
    folder = tempfile.mkdtemp(prefix="zera2-bench-shell-")
    atexit.register(shutil.rmtree, folder, True)
    tree = os.path.join(folder, "tree")
    for name in ("jump/jalpha", "jump/jomega", "jump/other/deeper"):
        os.makedirs(os.path.join(tree, name))
    env = dict(os.environ, KIV_DRIVE_C=tree, LC_ALL="C", TMPDIR=folder, PATH=os.path.dirname(ZERA2) + ":" +
               os.environ["PATH"])
    env.pop("DOZA", None)
    subprocess.run([ZERA2, "-s"], env=env, cwd=tree, stdout=subprocess.DEVNULL)
    commands = {"bash": ["bash", "--norc", "--noprofile"], "zsh": ["zsh", "-f"], "fish": ["fish", "--no-config"]}
    for shell, command in commands.items():
        if shutil.which(shell) is None:
            continue
        functions = os.path.join(ROOT, "build", "kiv.fish" if shell == "fish" else "kiv.bash")
        scripts = shell_scripts(shell, functions, tree, os.path.join(folder, "bare.cmd"))
        paths = []
        for kind, text in zip(("jumps", "bare"), scripts):
            paths.append(os.path.join(folder, f"{shell}-{kind}"))
            with open(paths[-1], "w") as f:
                f.write(text)
        taken = {"jumps": [], "bare": []}
        for _ in range(runs):
            for kind, path in zip(("jumps", "bare"), paths):
                start = time.perf_counter()
                subprocess.run(command + [path], env=env, cwd=tree, stdout=subprocess.DEVNULL, check=True)
                taken[kind].append(time.perf_counter() - start)
        # The fastest run of each: what the machine's load adds to a run
        # of a second and more, it adds to one more than to the other.
        jump = min(taken["jumps"]) / JUMPS
        bare = min(taken["bare"]) / JUMPS
        label = f"{shell}, {JUMPS} jumps"
        rows.append((label, "jump in a running shell", "zera2 -o FILE and cd (bare)", bare, 1.0, bare,
                     max(taken["bare"]) / JUMPS))
        rows.append((label, "jump in a running shell", "kiv", jump, jump / bare, jump, max(taken["jumps"]) / JUMPS))
        rows.append((label, "jump in a running shell", "added by kiv", jump - bare, (jump - bare) / bare))


# The tree of the jump against zoxide, and the folders it jumps between.
JUMP_TREE = 250000
# The trees of the jump against zoxide: a home folder's size, and the
# large tree of the other jumps, where reading the tree file weighs most.
ZOXIDE_TREES = (50000, JUMP_TREE)
JUMP_TARGETS = ("jalpha", "jomega")


def runtime_folder(folder):
    """A folder in memory of this user's alone for the command file, as a
    login session's XDG_RUNTIME_DIR is: that one where it is set, else one
    made in /dev/shm."""
    given = os.environ.get("XDG_RUNTIME_DIR", "")
    if given.startswith("/") and os.path.isdir(given) and os.stat(given).st_uid == os.geteuid():
        return given
    made = tempfile.mkdtemp(prefix="zera2-bench-run-", dir="/dev/shm")
    atexit.register(shutil.rmtree, made, True)
    return made


# The jump against zoxide: rounds of ZOXIDE_JUMPS jumps in one running
# shell each, and the folders of the tree in zoxide's database.
ZOXIDE_JUMPS = 200
ZOXIDE_FOLDERS = 1000
ZOXIDE_SHELLS = {"bash": ["bash", "--norc", "--noprofile"], "zsh": ["zsh", "-f"], "fish": ["fish", "--no-config"]}
ZOXIDE_KINDS = {"kiv": "kiv", "z": "z (zoxide)", "bare": "zera2 -o FILE and cd (no function)",
                "start floor": "an empty static program and cd"}


def zoxide_database(zoxide, env, tree, listing):
    """zoxide's database as a user's grows: `zoxide add` of ZOXIDE_FOLDERS
    folders of the tree, a seeded sample of its listing with the
    JUMP_TARGETS among them; the targets added ten times more, as folders
    one goes to often, so that each is the best of what its name finds."""
    places = [os.path.join(tree, "jump", name) for name in JUMP_TARGETS]
    with open(listing, "rb") as f:
        folders = []
        for line in f:
            try:
                folders.append(line.rstrip(b"\n").decode())
            except UnicodeDecodeError:
                continue  # zoxide 0.4 takes paths in UTF-8 alone
    folders = [f for f in folders if not f.startswith(os.path.join(tree, "jump"))]
    sample = random.Random(1).sample(folders, ZOXIDE_FOLDERS - len(places)) + places * 11
    for folder in sample:
        subprocess.run([zoxide, "add", folder], env=env, check=True)


def jump_scripts(shell, functions, zoxide_functions, tree, bare_file, start_floor):
    """The scripts of one round in `shell`, each a setup and then
    ZOXIDE_JUMPS jumps between the JUMP_TARGETS by name: kiv with the
    functions from build/, as they are; zoxide's z, its functions as
    `zoxide init SHELL --hook none` writes them; and the floors of a jump
    that runs a program: zera2 with its command file, then the shell's
    own cd to the known target, with no function around them, and a
    program that does nothing, then that cd. Every jump is checked where
    it landed (a builtin test, in every script alike); each script ends
    with the folder it ended in. Keyed by kind and count of jumps: beside
    each script of ZOXIDE_JUMPS, its setup alone (count 0)."""
    places = [os.path.join(tree, "jump", name) for name in JUMP_TARGETS]
    if shell == "fish":
        loop, check = "for i in (seq COUNT)\nBODY\nend\n", 'test "$PWD" = "{0}"; or echo missed\n'
    else:
        loop, check = "for i in $(seq COUNT); do\nBODY\ndone\n", '[ "$PWD" = "{0}" ] || echo missed\n'
    jumps = {
        "kiv": [f"kiv {name}" for name in JUMP_TARGETS],
        "z": [f"z {name}" for name in JUMP_TARGETS],
        "bare": [f"command zera2 -o{bare_file} {name}; cd {place}" for name, place in zip(JUMP_TARGETS, places)],
        "start floor": [f"command {start_floor}; cd {place}" for place in places],
    }
    setup = {"kiv": f"source {functions}\n", "z": f"source {zoxide_functions}\n", "bare": "", "start floor": ""}
    scripts = {}
    for kind, pair in jumps.items():
        body = "".join(jump + "\n" + check.format(place) for jump, place in zip(pair, places))
        for count in (ZOXIDE_JUMPS, 0):
            text = setup[kind] + f"cd {tree}\n"
            if count:
                text += loop.replace("COUNT", str(count // 2)).replace("BODY", body.rstrip("\n")) + "pwd\n"
            scripts[kind, count] = text
    return scripts


def run_script(command, path, env, cwd, processor):
    """Seconds that `command` takes to run the script at `path` on the one
    `processor`, and what it wrote."""
    start = time.perf_counter()
    done = subprocess.run(command + [path], env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=True, text=True, errors="replace",
                          preexec_fn=lambda: os.sched_setaffinity(0, {processor}))
    return time.perf_counter() - start, done.stdout


def bench_zoxide(location, size, rounds, rows):
    """kiv against zoxide's z on the same tree of `size` directories, in
    each shell: `rounds` rounds, each running one script of ZOXIDE_JUMPS
    jumps of every kind in turn (the order turned every round), all on one
    processor; a jump takes the script's time less the median of its setup
    alone (the shell, the functions, the first cd), over the jumps. The
    figures are the median over the rounds of each round's time per jump
    and of its ratio to z's in that round, with the fastest and slowest
    round. The command file lies in memory, as XDG_RUNTIME_DIR has it in a
    login session; the locale is C.UTF-8, as a Debian system has it by
    default (zera2 reads it at every start; zoxide never does)."""
    zoxide = shutil.which("zoxide")
    if zoxide is None:
        print("bench: zoxide is not installed (apt-get install zoxide); the jump against it is left out",
              file=sys.stderr)
        return
    tool("updatedb")
    tree, env, _, listing = prepare(location, size)
    folder = tempfile.mkdtemp(prefix="zera2-bench-zoxide-")
    atexit.register(shutil.rmtree, folder, True)
    env = dict(env, _ZO_DATA_DIR=folder, XDG_RUNTIME_DIR=runtime_folder(folder), LC_ALL="C.UTF-8",
               PATH=os.path.dirname(ZERA2) + ":/usr/local/bin:/usr/bin:/bin")
    zoxide_database(zoxide, env, tree, listing)
    start_floor = static_program("start_floor.c")
    bare_file = os.path.join(env["XDG_RUNTIME_DIR"], "zera2-bench-bare.cmd")
    last = os.path.join(tree, "jump", JUMP_TARGETS[-1])
    # One processor for every shell and what it starts: the rounds' ratios
    # then spread over a few hundredths, where the scheduler's choice of
    # processor for each program spread them over a fifth.
    processor = max(os.sched_getaffinity(0))
    for shell, command in ZOXIDE_SHELLS.items():
        if shutil.which(shell) is None:
            print(f"bench: {shell} is not installed; its jumps are left out", file=sys.stderr)
            continue
        functions = os.path.join(ROOT, "build", "kiv.fish" if shell == "fish" else "kiv.bash")
        zoxide_functions = os.path.join(folder, f"zoxide.{shell}")
        with open(zoxide_functions, "w") as f:
            f.write(subprocess.run([zoxide, "init", shell, "--hook", "none"], env=env, check=True,
                                   stdout=subprocess.PIPE, text=True).stdout)
        paths = {}
        for (kind, count), text in jump_scripts(shell, functions, zoxide_functions, tree, bare_file,
                                                start_floor).items():
            paths[kind, count] = os.path.join(folder, f"{shell}-{kind.replace(' ', '-')}-{count}")
            with open(paths[kind, count], "w") as f:
                f.write(text)
        kinds = list(ZOXIDE_KINDS)
        whole = {kind: [] for kind in kinds}
        setups = {kind: [] for kind in kinds}
        for turn in range(rounds):
            for kind in kinds[turn % len(kinds):] + kinds[:turn % len(kinds)]:
                setups[kind].append(run_script(command, paths[kind, 0], env, tree, processor)[0])
                taken, out = run_script(command, paths[kind, ZOXIDE_JUMPS], env, tree, processor)
                # Every jump landed, and the script ran to its end (the
                # last line after what the program erased of it).
                if "missed" in out or out.split("\n")[-2].split("\x1b[K")[-1] != last:
                    sys.exit(f"bench: {kind} in {shell} did not jump: {out[-200:]!r}")
                whole[kind].append(taken)
        per_jump = {kind: [(t - statistics.median(setups[kind])) / ZOXIDE_JUMPS for t in whole[kind]]
                    for kind in kinds}
        label = f"{size // 1000}k tmpfs, {shell}, {ZOXIDE_JUMPS} jumps"
        for kind in kinds:
            ratios = [t / z for t, z in zip(per_jump[kind], per_jump["z"])]
            rows.append((label, "jump against zoxide", ZOXIDE_KINDS[kind], statistics.median(per_jump[kind]),
                         statistics.median(ratios), min(per_jump[kind]), max(per_jump[kind])))
            # The spread of the rounds' ratios, for the notes.
            low, _, high = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
            print(f"bench: {shell}, {kind}: ratio to z {statistics.median(ratios):.3f} (quartiles {low:.3f} to "
                  f"{high:.3f}), setup {statistics.median(setups[kind]) * 1000:.1f} ms", file=sys.stderr)


def merge(out, rows, memory, files):
    """The rows measured now, with those of earlier runs (kept beside the
    table as JSON) for what was not measured again."""
    store = os.path.splitext(out)[0] + ".json"
    saved = {}
    if os.path.exists(store):
        with open(store) as f:
            saved = json.load(f)
    old_rows = [tuple(r) for r in saved.get("rows", [])]
    # A group of rows (one tree, one task) measured now replaces the old one.
    measured = {(r[0], r[1]) for r in rows}
    groups = list(dict.fromkeys([(r[0], r[1]) for r in old_rows + rows]))
    rows = [r for group in groups for r in (rows if group in measured else old_rows) if (r[0], r[1]) == group]
    # Peak sizes and the sizes of the files kept: those of a tree measured
    # now replace the old ones.
    kept = []
    for new, old in ((memory, saved.get("memory", [])), (files, saved.get("files", []))):
        old = [tuple(m) for m in old]
        measured = {m[0] for m in new}
        trees = list(dict.fromkeys([m[0] for m in old + new]))
        kept.append([m for tree in trees for m in (new if tree in measured else old) if m[0] == tree])
    memory, files = kept
    with open(store, "w") as f:
        json.dump({"rows": rows, "memory": memory, "files": files}, f, indent=1)
    return rows, memory, files


# The line of results.md after which notes written by hand are kept.
NOTES = "<!-- notes: kept by bench/run.py -->"

# The peak a rebuild may reach beyond the sizes of the files it reads.
REBUILD_ALLOWANCE = 32 * 1024 * 1024


def shown(seconds):
    if seconds < 0.01:
        return f"{seconds * 1000:.2f} ms"
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def machine():
    """One line on the machine the figures were taken on."""
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return (f"Machine: {model}, {os.cpu_count()} processors, {memory:.0f} GiB, Linux {os.uname().release}; "
            f"measured {time.strftime('%Y-%m-%d')}. Rows of one run show the fastest and the slowest of it; "
            "the shell rows take the fastest run as their figure, the rows against zoxide the median of the "
            "rounds (fastest and slowest round beside it).")


def table(rows, memory, files):
    lines = [machine(), "",
             "| tree | task | command | median | fastest to slowest "
             "| relative to zera2 (builds: the full walk; against zoxide: `z`) |",
             "|---|---|---|---:|---:|---:|"]
    for label, task, name, seconds, ratio, *spread in rows:
        low, high = spread or (None, None)
        span = f"{shown(low)} to {shown(high)}" if low is not None else ""
        lines.append(f"| {label} | {task} | `{name}` | {shown(seconds)} | {span} | {ratio:.2f} |")
    lines += ["", "| tree | command | peak resident size |", "|---|---|---:|"]
    for label, name, kib in memory:
        lines.append(f"| {label} | `{name}` | {kib / 1024:.1f} MiB |")
    peaks = {(m[0], m[1]): m[2] * 1024 for m in memory}
    lines += ["", "| tree | DirTree.kiv | DirTree.kiv.state | state / tree file | peak of the unchanged rebuild "
              "| 32 MiB + both files |", "|---|---:|---:|---:|---:|---:|"]
    for label, kiv, state in files:
        peak = peaks.get((label, "zera2 -s (unchanged)"))
        bound = (REBUILD_ALLOWANCE + kiv + state) / 2**20
        peak = f"{peak / 2**20:.1f} MiB" if peak else ""
        lines.append(f"| {label} | {kiv:,} bytes | {state:,} bytes | {state / kiv:.2f} | {peak} | {bound:.1f} MiB |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="50000,250000,1000000")
    parser.add_argument("--disk", default="250000,1000000", help="sizes to run on /var/tmp too ('' for none)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=15, help="rounds of the jump against zoxide")
    parser.add_argument("--tasks", default="build,indexed,live,memory,shell,zoxide,cold,2core,hourly,wide",
                        help="what to measure; the rest of the table comes from the last runs")
    parser.add_argument("--tmpfs", default="", help="where the tmpfs trees go (default: /dev/shm, or a private tmpfs)")
    parser.add_argument("--out", default=os.path.join(HERE, "results.md"))
    options = parser.parse_args()
    if not os.access(ZERA2, os.X_OK):
        sys.exit("bench: build/zera2 is missing; build it first")
    install_copy()
    rows, memory, files = [], [], []
    sizes = [int(s) for s in options.sizes.split(",") if s]
    tasks = set(options.tasks.split(","))
    # The trees of every task but these.
    if not tasks - {"shell", "zoxide", "wide"}:
        sizes, options.disk = [], ""
    if sizes and tasks - {"shell", "zoxide", "wide"}:
        for name in ("hyperfine", "fdfind", "plocate", "updatedb", "time", "cc"):
            tool(name)
    tmpfs = tmpfs_location(options.tmpfs, sizes + ([sum(w[0] for w in WIDE)] if "wide" in tasks else [])
                           + (list(ZOXIDE_TREES) if "zoxide" in tasks else []))
    for size in sizes:
        bench_tree(f"{size // 1000}k tmpfs", tmpfs, size, options.runs, rows, memory, files, tasks)
    for size in [int(s) for s in options.disk.split(",") if s]:
        bench_tree(f"{size // 1000}k disk", "/var/tmp", size, options.runs, rows, memory, files, tasks)
    if "wide" in tasks:
        bench_wide(tmpfs, options.runs, rows, memory)
    if "shell" in tasks:
        bench_shells(max(options.runs, 9), rows)
    if "zoxide" in tasks:
        for size in ZOXIDE_TREES:
            bench_zoxide(tmpfs, size, options.rounds, rows)
    rows, memory, files = merge(options.out, rows, memory, files)
    text = table(rows, memory, files)
    notes = ""
    if os.path.exists(options.out):
        with open(options.out) as f:
            kept = f.read()
        if NOTES in kept:
            notes = "\n" + kept[kept.index(NOTES):]
    with open(options.out, "w") as f:
        f.write(text + notes)
    print(text)


if __name__ == "__main__":
    main()
