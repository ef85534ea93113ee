#!/usr/bin/env python3
"""Generates a realistic directory tree for the benchmarks: a developer
machine's mix of projects with src/ and build trees, package folders with a
wide fan-out, version-control folders, hidden folders, names with blanks and
bytes beyond ASCII, depths mostly 3 to 10 and a few down to 20, and one to
three files per folder.

The tree is a function of the seed and the size alone, so every run of the
benchmarks measures the same work:

    bench/gen_tree.py ROOT COUNT [--seed N]

Five directories named "needle" and five named "qz" are planted at fixed
points of the walk: the selective fragments of the search benchmarks.

    bench/gen_tree.py ROOT COUNT --wide LENGTH [--folders K]

makes instead the widest fan-out a walk meets: COUNT empty folders with
names LENGTH bytes long, all in ROOT itself, or spread evenly over K
folders of ROOT. One in every 10,000 holds "needle".
"""

import argparse
import os
import random
import sys

WORDS = [
    "src", "lib", "include", "test", "tests", "docs", "bin", "obj", "assets", "images",
    "config", "scripts", "tools", "data", "core", "utils", "api", "app", "web", "static",
    "templates", "internal", "cmd", "pkg", "server", "client", "common", "model", "view",
    "controller", "service", "handlers", "module", "modules", "plugins", "examples",
    "resources", "locale", "fonts", "styles", "components", "widgets", "parser", "engine",
    "network", "storage", "cache", "Release", "Debug", "x86_64", "generated", "protocol",
]
ODD_NAMES = ["My Documents", "Program Files", "Old Stuff", "caf\u00e9", "na\u00efve", "r\u00e9sum\u00e9s",
             "\u00fcbersicht", "notes (2019)", "a+b", "x,y", "Stra\u00dfe"]
PACKAGES = ["lodash", "react", "express", "chalk", "debug", "commander", "semver", "uuid", "yargs",
            "minimist", "glob", "rimraf", "mkdirp", "async", "request", "moment", "axios", "ws",
            "babel-core", "webpack", "typescript", "eslint", "jest", "rollup", "postcss", "acorn"]


class Generator:
    def __init__(self, root, count, seed):
        self.root = root
        self.count = count
        self.made = 0
        self.rng = random.Random(seed)
        self.plant_every = max(count // 6, 1)

    def full(self):
        return self.made >= self.count

    def name(self):
        r = self.rng.random()
        if r < 0.03:
            return self.rng.choice(ODD_NAMES) + ("" if self.rng.random() < 0.5 else " %d" % self.rng.randrange(10))
        if r < 0.08:
            return "." + self.rng.choice(WORDS)
        if r < 0.5:
            return self.rng.choice(WORDS)
        return "%s_%s%d" % (self.rng.choice(WORDS), self.rng.choice(WORDS), self.rng.randrange(100))

    def mkdir(self, path):
        """Makes one directory with one to three files; False once full."""
        if self.full():
            return False
        try:
            os.mkdir(path)
        except FileExistsError:
            return True
        self.made += 1
        if self.made % self.plant_every == 0 and self.made // self.plant_every <= 5:
            os.mkdir(os.path.join(path, "needle"))
            os.mkdir(os.path.join(path, "qz"))
            self.made += 2
        for i in range(self.rng.randrange(1, 4)):
            with open(os.path.join(path, "f%d.txt" % i), "w"):
                pass
        return True

    def nested(self, path, depth, limit, breadth):
        """Random nested folders below `path`, down to `limit` levels."""
        if depth >= limit or self.full():
            return
        for _ in range(self.rng.randrange(1, breadth + 1)):
            child = os.path.join(path, self.name())
            if not self.mkdir(child):
                return
            if self.rng.random() < 0.7:
                self.nested(child, depth + 1, limit, max(1, breadth - 1))

    def project(self, parent, index):
        name = self.rng.choice(WORDS) + "-" + str(index)
        if self.rng.random() < 0.1:
            name = "Project %d" % index
        top = os.path.join(parent, name)
        if not self.mkdir(top):
            return
        src = os.path.join(top, "src")
        self.mkdir(src)
        self.nested(src, 0, self.rng.randrange(3, 7), 4)
        if self.rng.random() < 0.2:
            # A Java-style package chain, the deepest paths of the tree.
            chain = os.path.join(top, "src", "main", "java", "org", "example")
            os.makedirs(chain, exist_ok=True)
            self.made += 3
            for level in range(self.rng.randrange(4, 12)):
                chain = os.path.join(chain, self.rng.choice(WORDS))
                if not self.mkdir(chain):
                    return
        if self.rng.random() < 0.6:
            build = os.path.join(top, "build")
            self.mkdir(build)
            self.mkdir(os.path.join(build, "CMakeFiles"))
            for target in range(self.rng.randrange(1, 6)):
                directory = os.path.join(build, "CMakeFiles", "%s.dir" % self.rng.choice(WORDS))
                self.mkdir(directory)
                self.nested(directory, 0, 3, 3)
        if self.rng.random() < 0.35:
            modules = os.path.join(top, "node_modules")
            self.mkdir(modules)
            for package in self.rng.sample(PACKAGES, self.rng.randrange(5, len(PACKAGES))):
                for version in range(self.rng.randrange(1, 4)):
                    directory = os.path.join(modules, package if version == 0 else "%s-%d" % (package, version))
                    if not self.mkdir(directory):
                        return
                    for sub in ("lib", "dist", "src"):
                        if self.rng.random() < 0.6:
                            self.mkdir(os.path.join(directory, sub))
        if self.rng.random() < 0.5:
            git = os.path.join(top, ".git")
            self.mkdir(git)
            for sub in ("refs", "refs/heads", "refs/tags", "hooks", "info", "logs", "objects"):
                self.mkdir(os.path.join(git, sub))
            for n in range(self.rng.randrange(16, 257)):
                if not self.mkdir(os.path.join(git, "objects", "%02x" % n)):
                    return
        docs = os.path.join(top, "docs")
        if self.rng.random() < 0.5 and self.mkdir(docs):
            self.nested(docs, 0, 2, 3)

    def run(self):
        os.makedirs(self.root, exist_ok=True)
        users = ["ann", "bob", "chen", "dora"]
        index = 0
        for area in ("home", "srv", "opt"):
            self.mkdir(os.path.join(self.root, area))
        while not self.full():
            user = self.rng.choice(users)
            parent = os.path.join(self.root, "home", user)
            self.mkdir(parent)
            kind = self.rng.random()
            if kind < 0.7:
                parent = os.path.join(parent, "projects")
            elif kind < 0.8:
                parent = os.path.join(parent, ".local", "share")
                os.makedirs(parent, exist_ok=True)
            elif kind < 0.9:
                parent = os.path.join(self.root, "srv")
            else:
                parent = os.path.join(self.root, "opt")
            self.mkdir(parent)
            self.project(parent, index)
            index += 1
        return self.made


def wide(root, count, length, folders):
    """COUNT empty folders of LENGTH-byte names in ROOT, or in K folders of it."""
    os.makedirs(root, exist_ok=True)
    parents = [root] if folders == 1 else [os.path.join(root, "wide%02d" % k) for k in range(folders)]
    for parent in parents:
        os.makedirs(parent, exist_ok=True)
    for i in range(count):
        parent = parents[i * len(parents) // count]
        name = ("%06d-" % i).ljust(length, "abcdefghij"[i % 10])
        os.mkdir(os.path.join(parent, name))
        if i % 10000 == 5000:
            os.mkdir(os.path.join(parent, name, "needle"))
    return count + len(parents) - 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("root")
    parser.add_argument("count", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--wide", type=int, default=0, metavar="LENGTH", help="COUNT folders of LENGTH-byte names")
    parser.add_argument("--folders", type=int, default=1, help="with --wide: spread over this many folders")
    options = parser.parse_args()
    if options.wide:
        made = wide(options.root, options.count, options.wide, options.folders)
    else:
        made = Generator(options.root, options.count, options.seed).run()
    print("%s: %d directories" % (options.root, made), file=sys.stderr)


if __name__ == "__main__":
    main()
