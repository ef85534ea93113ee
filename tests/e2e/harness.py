"""A world for one end-to-end test: a temporary folder holding the roots of
the drives, the program run with those drives mapped by KIV_DRIVE_*, and
helpers that write and read tree files byte by byte.

No test reads the real / or $HOME: every drive the program sees is a
folder made here, and the environment is built from nothing.

Under Wine (ZERA2_WINE names the wine command, WINEPREFIX a prefix made for
the run, ZERA2 the Windows program's name in C:\\windows), a drive is a
link in the prefix's dosdevices folder; drive C keeps the prefix's windows
and users folders as links, which the program never walks into. The test
folder itself is drive Y, so host paths such as the command file's go to the
program as Y: paths and come back in its messages as they were.

ZERA2_RUNNER, when set, is a command put before the program wherever the
harness starts it (CI sets "qemu-x86_64 -cpu Nehalem" for the search and
walk tests); the shell tests start it through the shells, without one.
"""

import atexit
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ZERA2 = os.environ.get("ZERA2") or os.path.join(HERE, "..", "..", "build", "zera2")
WINE = os.environ.get("ZERA2_WINE")
if not WINE:
    ZERA2 = os.path.abspath(ZERA2)
OUTSIDE = "Y"  # under Wine, the drive of the test folder
# A command put before the program in every run, such as an emulator of an
# older processor ("qemu-x86_64 -cpu Nehalem"), so that an instruction the
# processor lacks ends the test with SIGILL.
RUNNER = shlex.split(os.environ.get("ZERA2_RUNNER", ""))

# A case that shows how the POSIX layer maps its host, not what the program
# does on every platform.
posix_only = unittest.skipIf(WINE, "a behaviour of the POSIX platform layer")

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def record(name, depth, mark=0):
    """One tree-file record: mark, depth byte, name, line feed."""
    if isinstance(name, str):
        name = name.encode()
    return bytes([mark, depth]) + name + b"\n"


def parse_tree(data, letter="C"):
    """The header and the records of a tree file, each record as
    (full path, mark, depth), rebuilt the way the file format says."""
    header, _, body = data.partition(b"\n")
    names = []
    records = []
    for line in body.split(b"\n")[:-1]:
        mark, depth, name = line[0], line[1], line[2:]
        level = depth - 10
        names = names[: level - 1] + [name]
        path = letter.encode() + b":" + b"".join(b"/" + n for n in names)
        records.append((path, mark, depth))
    return header, records


def mask_seconds(text):
    """`text` (str or bytes) with the time in each refresh line of the
    program ("zera2: C: refreshed (12 directories, 0.08 s)") written as
    "#.##", so that the rest compares byte for byte."""
    if isinstance(text, bytes):
        return mask_seconds(text.decode("latin-1")).encode("latin-1")
    return re.sub(r"(?m)^(zera2: .: refreshed \([0-9,]+ director(?:y|ies), )[0-9]+\.[0-9]{2}( s\))$",
                  r"\1#.##\2", text)


class Result:
    def __init__(self, status, out, err):
        self.status = status
        self.out = out
        self.err = err

    def __repr__(self):
        return f"Result(status={self.status}, out={self.out!r}, err={self.err!r})"


class World(unittest.TestCase):
    """Base class: a fresh temporary folder per test, with drive C at
    `root/c` and drive D at `root/d` unless a test maps others."""

    def setUp(self):
        self.base = os.path.realpath(tempfile.mkdtemp(prefix="zera2-"))
        os.chmod(self.base, 0o755)
        self.drives = {}
        self.wine_links = []
        if WINE:
            self.link_drive(OUTSIDE, self.base)
        self.map_drive("C")
        self.map_drive("D")
        self.cwd = self.drives["C"]

    def tearDown(self):
        for link in self.wine_links:
            os.unlink(link)
        if WINE:
            self.link_drive("C", "../drive_c")
        subprocess.run(["chmod", "-R", "u+rwx", self.base], check=False)
        shutil.rmtree(self.base, ignore_errors=True)

    # --- the world -----------------------------------------------------------

    def map_drive(self, letter, root=None):
        root = root or os.path.join(self.base, letter.lower())
        os.makedirs(root, exist_ok=True)
        self.drives[letter] = root
        if WINE:
            self.link_drive(letter, root)
            if letter == "C":
                # What Wine itself needs from drive C, as links.
                system = os.path.join(os.environ["WINEPREFIX"], "drive_c")
                for name in ("windows", "users"):
                    if not os.path.lexists(os.path.join(root, name)):
                        os.symlink(os.path.join(system, name), os.path.join(root, name))
        return root

    def link_drive(self, letter, root):
        link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", letter.lower() + ":")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(root, link)
        if letter != "C" and link not in self.wine_links:
            self.wine_links.append(link)

    def path(self, letter, *parts):
        return os.path.join(self.drives[letter], *parts)

    def mkdirs(self, letter, *paths):
        for p in paths:
            os.makedirs(self.path(letter, p), exist_ok=True)

    def make_parents_of_256_to_259(self):
        """Folders on drive C whose drive paths ("C:/" and 200 bytes, then a
        second name) hold 256 to 259 characters, each holding "x" (with
        "x/g"), "xy" and "xyz"; their paths below the root, by length."""
        top = "a" * 200
        parents = {256: top + "/" + "p" * 52, 257: top + "/" + "q" * 53, 258: top + "/" + "r" * 54,
                   259: top + "/" + "s" * 55}
        for parent in parents.values():
            self.mkdirs("C", parent + "/x/g", parent + "/xy", parent + "/xyz")
        return parents

    def write_tree(self, letter, records, header=b"EXT4"):
        """Writes `letter`'s DirTree.kiv from (name, depth[, mark]) tuples or
        raw bytes, after the header line."""
        data = header + b"\n"
        for r in records:
            data += r if isinstance(r, bytes) else record(*r)
        with open(self.path(letter, "DirTree.kiv"), "wb") as f:
            f.write(data)

    def place_tree_file(self, letter, data):
        """Puts `data` as `letter`'s DirTree.kiv, or removes the file where
        `data` is None."""
        tree = self.path(letter, "DirTree.kiv")
        if data is None:
            if os.path.exists(tree):
                os.unlink(tree)
            return
        with open(tree, "wb") as f:
            f.write(data)

    def tree_file(self, letter):
        with open(self.path(letter, "DirTree.kiv"), "rb") as f:
            return f.read()

    def environment(self, extra=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
        if WINE:
            env.update(WINEPREFIX=os.environ["WINEPREFIX"], WINEDEBUG="-all", HOME=os.environ.get("HOME", "/root"))
        for letter, root in self.drives.items():
            env["KIV_DRIVE_" + letter] = root
        for key, value in (extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    # --- running the program -------------------------------------------------

    def program_command(self, args, prefix=()):
        """The command line that runs the program with `args`; with a
        `prefix` (another user, a limit), the program as others may run it."""
        args = [a if isinstance(a, bytes) else str(a) for a in args]
        if not WINE:
            return list(prefix) + RUNNER + [program_for_others() if prefix else ZERA2] + args
        if prefix:
            self.skipTest("runs as another user only on POSIX")
        outside = OUTSIDE + ":"
        return [WINE, ZERA2] + [a.replace(self.base.encode(), outside.encode()) if isinstance(a, bytes)
                                else a.replace(self.base, outside) for a in args]

    def host_text(self, data):
        """The program's output with Y: paths turned back into host paths."""
        if not WINE:
            return data
        return re.sub(rb"\b" + OUTSIDE.encode() + rb":(?=[/:])", lambda _: self.base.encode(), data)

    def run_zera2(self, *args, env=None, cwd=None, stdin=b"", prefix=(), preexec=None):
        return self.run_command(self.program_command(args, prefix), env=env, cwd=cwd, stdin=stdin, preexec=preexec)

    def run_command(self, command, env=None, cwd=None, stdin=b"", preexec=None):
        """Runs `command` in the test's environment; its status and output,
        with paths turned back into host paths."""
        for attempt in range(2):
            process = subprocess.run(
                command,
                input=stdin,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=self.environment(env),
                cwd=cwd or self.cwd,
                preexec_fn=preexec,
                timeout=60,
            )
            if not WINE or not wine_failed_to_start(process):
                break
        return Result(process.returncode, self.host_text(process.stdout), self.host_text(process.stderr))

    def start_zera2(self, *args, env=None, cwd=None):
        return subprocess.Popen(
            self.program_command(args),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=self.environment(env),
            cwd=cwd or self.cwd,
        )

    def listing(self, *args, env=None, cwd=None):
        """The paths that -t lists, after checking the count line."""
        result = self.run_zera2("-t", *args, env=env, cwd=cwd)
        self.assertEqual(result.status, 0, result)
        lines = result.out.decode("latin-1").split("\n")
        count = int(lines[0].split("\x1b[K")[-1].split("\r")[-1])
        paths = lines[1:-1]
        self.assertEqual(count, len(paths), result)
        self.assertEqual(lines[-1], "", result)
        return paths

    def command_file(self):
        return os.path.join(self.base, "out.cmd")

    def read_command_file(self):
        with open(self.command_file(), "rb") as f:
            return f.read()

    def hold_lock(self, path, mode="-x", prefix=()):
        """Starts `flock` holding a lock on `path` until stopped; returns
        the process once the lock is held. `prefix` runs it as another
        user (NOBODY)."""
        if WINE:
            return self.hold_shared(path, "deny-rw" if mode == "-x" else "deny-w")
        signals = tempfile.mkdtemp(dir=self.base)
        os.chmod(signals, 0o777)
        ready = os.path.join(signals, "locked")
        holder = subprocess.Popen(
            list(prefix) + ["flock", mode, path, "sh", "-c", f"touch '{ready}'; exec sleep 60"],
            start_new_session=True,
        )
        deadline = time.time() + 10
        while not os.path.exists(ready):
            if time.time() > deadline:
                release(holder)
                self.fail("flock did not take the lock")
            time.sleep(0.01)
        self.addCleanup(release, holder)
        return holder

    def windows_path(self, path):
        """`path` as the Windows program names it: on the drive whose root
        holds it, else on drive Y."""
        best = (OUTSIDE, self.base)
        for letter, root in self.drives.items():
            if (path == root or path.startswith(root + "/")) and len(root) > len(best[1]):
                best = (letter, root)
        return best[0] + ":" + path[len(best[1]):].replace("/", "\\")

    def hold_shared(self, path, sharing):
        """Under Wine: a second Windows process that holds `path` open with
        a sharing mode (deny-rw as a builder does, deny-w as a reader does)
        until released."""
        holder = subprocess.Popen(
            [WINE, "hold.exe", self.windows_path(path), sharing],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=self.environment(),
            cwd=self.base,
            start_new_session=True,
        )
        line = holder.stdout.readline()
        if line.strip() != b"held":
            release(holder)
            self.fail("hold.exe did not open the file: %r" % line)
        self.addCleanup(release, holder)
        return holder


def release(holder):
    """Ends a holder of hold_lock, the lock or the open file going with it."""
    if holder.stdin is not None and not holder.stdin.closed:
        # The Windows holder closes the file and ends when its input ends.
        holder.stdin.close()
        try:
            holder.wait(timeout=20)
            holder.stdout.close()
            return
        except subprocess.TimeoutExpired:
            holder.stdout.close()
    try:
        os.killpg(holder.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    holder.wait()


def wine_failed_to_start(process):
    """Once in some hundreds of starts Wine fails to start the program and
    ends with status 1, silently or with its own message about the
    application; the program itself never ends so. Inside cmd the same
    failure shows as cmd's message that it cannot find the program, which
    lies in C:\\windows all the while. Such a run is tried once more."""
    silent = process.stdout == b"" and process.stderr == b""
    wine_message = process.stdout.startswith(b"Application could not be started")
    cmd_message = re.search(rb"Can't recognize '\"?zera2\.exe\b", process.stderr) is not None
    return cmd_message or (process.returncode == 1 and (silent or wine_message))


_LOCALES = {}


def private_locale(source, charmap):
    """The environment of a host locale made for this run from the locale
    source `source` and the character map `charmap` (for instance "zh_CN"
    and "GBK"), in a folder of its own; None where localedef or the source
    is missing."""
    name = source + "." + charmap
    if name not in _LOCALES:
        _LOCALES[name] = None
        if shutil.which("localedef") and os.path.exists("/usr/share/i18n/locales/" + source):
            folder = tempfile.mkdtemp(prefix="zera2-locale-")
            atexit.register(shutil.rmtree, folder, True)
            # Shift_JIS puts a yen sign at 0x5C, which localedef warns about.
            made = subprocess.run(["localedef", "--no-warnings=ascii", "-i", source, "-f", charmap,
                                   os.path.join(folder, name)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
            if made:
                _LOCALES[name] = {"LC_ALL": name, "LOCPATH": folder}
    return _LOCALES[name]


def locale_by(made, variable, **others):
    """The environment of `made` (from private_locale) with its locale named
    by `variable` (LANG, LC_CTYPE, ...) instead of LC_ALL, and `others` set
    beside it; None where `made` is."""
    if made is None:
        return None
    return dict(others, LC_ALL=None, LOCPATH=made["LOCPATH"], **{variable: made["LC_ALL"]})


def reachable_by_others(path):
    """Whether every user may run `path`: the right to execute it, and to
    enter every folder above it, for others."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def use_a_folder_others_reach():
    """Makes the temporary folders of the tests where other users can
    reach them: the tests run the program as other users on trees made
    there. A private TMPDIR (as pam_tmpdir sets it) gives way to the first
    of /tmp and /var/tmp that every user may enter."""
    if reachable_by_others(tempfile.gettempdir()):
        return
    for folder in ("/tmp", "/var/tmp"):
        if os.path.isdir(folder) and reachable_by_others(folder):
            tempfile.tempdir = folder
            return


use_a_folder_others_reach()

_COPY_FOR_OTHERS = []


def program_for_others():
    """The program as another user may run it: ZERA2 itself where every
    user may reach it, else (a checkout inside a private folder, as mktemp
    -d makes it) a copy in a folder of its own that every user may enter,
    made once and removed at the end."""
    if reachable_by_others(ZERA2):
        return ZERA2
    if not _COPY_FOR_OTHERS:
        folder = tempfile.mkdtemp(prefix="zera2-program-")
        atexit.register(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(ZERA2))
        shutil.copy2(ZERA2, copy)
        os.chmod(copy, 0o755)
        _COPY_FOR_OTHERS.append(copy)
    return _COPY_FOR_OTHERS[0]


def can_drop_privileges():
    if WINE or os.geteuid() != 0 or shutil.which("setpriv") is None:
        return False
    return subprocess.run(NOBODY + ["true"], check=False).returncode == 0


class Terminal:
    """The program on a real pseudo-terminal: what it writes, keys sent to
    it, and the terminal's settings before and after."""

    def __init__(self, world, *args, env=None, cwd=None, command=None):
        """Runs the program with `args`, or `command` (a job-control shell,
        say) when given, as the session leader of a fresh terminal."""
        if WINE:
            world.skipTest("the terminal of the POSIX layer")
        self.master, slave = pty.openpty()
        # Output post-processing off, so the bytes read are the bytes written.
        attributes = termios.tcgetattr(slave)
        attributes[1] &= ~termios.OPOST
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        self.before = termios.tcgetattr(slave)
        self.slave = slave
        self.output = b""
        self.process = subprocess.Popen(
            command or RUNNER + [ZERA2] + [str(a) for a in args],
            stdin=slave,
            stdout=slave,
            stderr=slave if command else subprocess.PIPE,
            env=world.environment(env),
            cwd=cwd or world.cwd,
            start_new_session=True,
            preexec_fn=lambda: __import__("fcntl").ioctl(0, termios.TIOCSCTTY, 0),
        )

    def read_until(self, text, timeout=10):
        deadline = time.time() + timeout
        while text not in self.output:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"no {text!r} in {self.output!r}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"terminal closed before {text!r}: {self.output!r}")
                self.output += chunk
        return self.output

    def wait_for_key_mode(self, timeout=10):
        """Waits until the program has switched the terminal to its one-key
        mode, so that a key sent now is read, not echoed by line editing."""
        deadline = time.time() + timeout
        while termios.tcgetattr(self.slave)[3] & termios.ICANON:
            if time.time() > deadline:
                raise AssertionError("the terminal never left canonical mode")
            time.sleep(0.005)

    def wait_for_line_mode(self, timeout=10):
        """Waits until the terminal is back in canonical mode with echo."""
        deadline = time.time() + timeout
        while (termios.tcgetattr(self.slave)[3] & (termios.ICANON | termios.ECHO)) != (termios.ICANON | termios.ECHO):
            if time.time() > deadline:
                raise AssertionError("the terminal never went back to canonical mode with echo")
            time.sleep(0.005)

    def send(self, data):
        """Sends a key once the program waits for it."""
        self.wait_for_key_mode()
        os.write(self.master, data)

    def finish(self):
        """Waits for the end; returns (status, all output, standard error)."""
        status = self.process.wait(timeout=20)
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                break
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.output += chunk
        self.after = termios.tcgetattr(self.slave)
        err = b""
        if self.process.stderr is not None:
            err = self.process.stderr.read()
            self.process.stderr.close()
        os.close(self.master)
        os.close(self.slave)
        return status, self.output, err


class TmuxTerminal:
    """A command (an interactive shell) in a tmux window of 150 columns by
    40 lines, on a tmux server of its own that ends with the test: keys
    typed into it, the screen as text, and a shell's answer to pwd."""

    def __init__(self, world, command, env, quote=shlex.quote, width=150):
        """Starts `command` with exactly the variables of `env`; `quote`
        quotes a word for the shell that `command` runs; `width` columns."""
        if shutil.which("tmux") is None:
            world.skipTest("tmux is not installed")
        self.world = world
        self.quote = quote
        self.socket = "zera2-test-" + os.path.basename(world.base)
        self.result_file = os.path.join(world.base, "result")
        inside = ["env", "-i"] + [f"{k}={v}" for k, v in env.items()] + list(command)
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d", "-x", str(width), "-y", "40",
                        shlex.join(inside)], check=True)
        world.addCleanup(subprocess.run, ["tmux", "-L", self.socket, "kill-server"], check=False)

    def keys(self, *keys):
        """Types `keys`, each a text or a tmux key name (Enter, Tab, C-c)."""
        subprocess.run(["tmux", "-L", self.socket, "send-keys"] + list(keys), check=True)

    def screen(self):
        return subprocess.run(["tmux", "-L", self.socket, "capture-pane", "-p"], stdout=subprocess.PIPE,
                              text=True).stdout

    def where(self):
        """Asks the shell where it is, and waits for the answer."""
        if os.path.exists(self.result_file):
            os.unlink(self.result_file)
        self.keys(f"pwd > {self.quote(self.result_file)}", "Enter")
        deadline = time.time() + 15
        while True:
            if os.path.exists(self.result_file):
                with open(self.result_file) as f:
                    text = f.read()
                if text.endswith("\n"):
                    return text.strip()
            if time.time() > deadline:
                self.world.fail("the shell did not answer:\n" + self.screen())
            time.sleep(0.05)

    def wait_for(self, text):
        """Waits until `text` stands on the screen."""
        deadline = time.time() + 15
        while text not in self.screen():
            if time.time() > deadline:
                self.world.fail(f"no {text!r} on the screen:\n{self.screen()}")
            time.sleep(0.05)


class HeldOutput:
    """The program with standard output on a pseudo-terminal whose output is
    suspended, as Ctrl-S does: the first time it writes out its progress
    lines (a build or a live scan, at its 64th directory) it stops there,
    until `communicate` lets the output go on and reads it. Into a pipe a
    walk writes no progress line, so only a terminal can hold it."""

    def __init__(self, world, *args, env=None, cwd=None, prefix=()):
        self.master, slave = pty.openpty()
        attributes = termios.tcgetattr(slave)
        attributes[1] &= ~termios.OPOST
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        termios.tcflow(slave, termios.TCOOFF)
        self.process = subprocess.Popen(world.program_command(args, prefix), stdin=subprocess.DEVNULL,
                                        stdout=slave, stderr=subprocess.PIPE, env=world.environment(env),
                                        cwd=cwd or world.cwd, start_new_session=True)
        self.slave = slave
        self.pid = self.process.pid

    def is_held(self):
        """Whether the program waits for its output to go on."""
        try:
            with open("/proc/%d/wchan" % self.pid) as f:
                return f.read() in ("wait_woken", "n_tty_write")
        except OSError:
            return False

    def wait_until_held(self, timeout=30):
        deadline = time.time() + timeout
        while not self.is_held():
            if self.process.poll() is not None:
                raise AssertionError("the program ended before its output was held")
            if time.time() > deadline:
                raise AssertionError("the program was never held")
            time.sleep(0.001)

    def send_signal(self, number):
        self.process.send_signal(number)

    def communicate(self, timeout=60):
        """Lets the output go on; every byte of it and of standard error
        once the program has ended."""
        termios.tcflow(self.slave, termios.TCOON)
        os.close(self.slave)
        out = b""
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("the program did not end")
            ready, _, _ = select.select([self.master], [], [], left)
            try:
                chunk = os.read(self.master, 65536) if ready else b""
            except OSError:
                chunk = b""
            if not chunk:
                break
            out += chunk
        os.close(self.master)
        err = self.process.stderr.read()
        self.process.stderr.close()
        self.process.wait(timeout=timeout)
        return out, err

    @property
    def returncode(self):
        return self.process.returncode
