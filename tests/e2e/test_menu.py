"""The selection menu: its exact bytes on a real pseudo-terminal, the colours
chosen by TERM, every kind of key, the cancel keys and signals, and the
terminal's settings put back as they were."""

import array
import fcntl
import os
import select
import shlex
import shutil
import signal
import subprocess
import termios
import time

from harness import ZERA2, TmuxTerminal, World, Terminal, private_locale

# The walk's progress before the menu of the two-entry example.
PROGRESS = b"D:/WORK \x1b[K\r\x1b[KE:/ \x1b[K\rE:/OLD \x1b[K\r\x1b[K"


def example_menu(highlight, entry_zero):
    return (
        b"\n\x1b[" + entry_zero + b"m"
        b"0: D:/\x1b[" + highlight + b"mWORK\x1b[" + entry_zero + b"m/SRC\x1b[m \n"
        b"1: E:/OLD/\x1b[" + highlight + b"mWORK\x1b[m\x1b[m \n"
        b"Select => "
    )


def left_in_input(terminal):
    """What the program left unread on its terminal, once it has ended."""
    terminal.process.wait(timeout=20)
    mode = termios.tcgetattr(terminal.slave)
    raw = list(mode)
    raw[3] &= ~termios.ICANON
    raw[6] = list(mode[6])
    raw[6][termios.VMIN] = 0
    raw[6][termios.VTIME] = 0
    termios.tcsetattr(terminal.slave, termios.TCSANOW, raw)
    left = b""
    while True:
        chunk = os.read(terminal.slave, 1024)
        if not chunk:
            break
        left += chunk
    termios.tcsetattr(terminal.slave, termios.TCSANOW, mode)
    return left


def write_all(master, data, timeout=20):
    """Writes `data` to the terminal as fast as the reader takes it: one
    write when it fits, pieces of what the terminal holds when not."""
    deadline = time.time() + timeout
    while data:
        _, ready, _ = select.select([], [master], [], max(0, deadline - time.time()))
        if not ready:
            raise AssertionError("the terminal took no more input: %d bytes left" % len(data))
        os.set_blocking(master, False)
        try:
            data = data[os.write(master, data):]
        except BlockingIOError:
            pass
        finally:
            os.set_blocking(master, True)


def wait_until_read(terminal, timeout=10):
    """Waits until the program has read all that stands in its terminal's
    input."""
    deadline = time.time() + timeout
    waiting = array.array("i", [1])
    while True:
        fcntl.ioctl(terminal.slave, termios.FIONREAD, waiting)
        if waiting[0] == 0:
            return
        if time.time() > deadline or terminal.process.poll() is not None:
            raise AssertionError("the program did not read its input")
        time.sleep(0.001)


class TwoEntryExample(World):
    """D:/WORK/SRC (match at 3) and E:/OLD/WORK (match at 7), found by a live
    scan of D from D:/WORK and of E from its root."""

    def setUp(self):
        super().setUp()
        self.map_drive("E")
        self.mkdirs("D", "WORK/SRC")
        self.mkdirs("E", "OLD/WORK")
        self.cwd = self.path("D", "WORK")

    def menu(self, env=None):
        return Terminal(self, "-n", "-o" + self.command_file(), "de:work", env=env)

    def menu_waiting_for_its_key(self, env=None):
        """The menu with an empty command file, once it reads its key."""
        with open(self.command_file(), "wb"):
            pass
        terminal = self.menu(env)
        terminal.read_until(b"Select => ")
        terminal.wait_for_key_mode()
        return terminal

    def test_exact_bytes_by_term(self):
        cases = [
            ({"TERM": None}, b"33;1", b"0;41"),
            ({"TERM": "xterm"}, b"35", b"0;46"),
            ({"TERM": "XTerm"}, b"35", b"0;46"),
            ({"TERM": "xterm-256color"}, b"33;1", b"0;41"),
            ({"TERM": "vt100"}, b"33;1", b"0;41"),
        ]
        for env, highlight, entry_zero in cases:
            with self.subTest(env=env):
                terminal = self.menu(env)
                terminal.read_until(b"Select => ")
                terminal.send(b"1")
                status, output, err = terminal.finish()
                self.assertEqual(output, PROGRESS + example_menu(highlight, entry_zero) + b"1\n")
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(self.read_command_file(), b'@E:\r\n@cd "\\OLD\\WORK"')
                self.assertEqual(terminal.after, terminal.before)

    def test_keys(self):
        cases = [
            (b"7", b"0\n", 0), (b"\r", b"0\n", 0), (b"\n", b"0\n", 0), (b" ", b"0\n", 0),
            (b"\xe9", b"0\n", 0), (b"0", b"0\n", 0),
            (b"\x1b", b"none\n", 1), (b"q", b"none\n", 1), (b"Q", b"none\n", 1),
            (b"\x03", b"none\n", 1),
        ]
        for key, echo, status in cases:
            with self.subTest(key=key):
                if os.path.exists(self.command_file()):
                    os.unlink(self.command_file())
                terminal = self.menu()
                terminal.read_until(b"Select => ")
                terminal.send(key)
                code, output, _ = terminal.finish()
                self.assertTrue(output.endswith(b"Select => " + echo), output)
                self.assertEqual(code, status)
                self.assertEqual(terminal.after, terminal.before)
                if status == 0:
                    self.assertEqual(self.read_command_file(), b'@D:\r\n@cd "\\WORK\\SRC"')
                else:
                    self.assertEqual(self.read_command_file() if os.path.exists(self.command_file())
                                     else b"", b"")

    def test_a_key_of_several_bytes_is_read_whole(self):
        # Each key comes in one write with the key "1" behind it: the key is
        # read whole, and "1", which came with it, goes with it, so nothing
        # is left for the shell. A sequence cancels as Esc does.
        sequences = [
            ("Down", b"\x1b[B"), ("Down, application mode", b"\x1bOB"), ("F1", b"\x1bOP"),
            ("F5", b"\x1b[15~"), ("Ctrl-Up", b"\x1b[1;5A"), ("F1 of the Linux console", b"\x1b[[A"),
            ("Alt-1", b"\x1b1"), ("Alt-x", b"\x1bx"), ("Alt-Up", b"\x1b\x1b[A"), ("Alt-e acute", b"\x1b\xc3\xa9"),
            ("Alt-euro", b"\x1b\xe2\x82\xac"),
        ]
        # A character of several bytes is one key that picks entry 0.
        characters = [b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80"]
        cases = [(label, keys, b"none\n", 1, b"") for label, keys in sequences]
        cases += [(key.decode(), key, b"0\n", 0, b'@D:\r\n@cd "\\WORK\\SRC"') for key in characters]
        # The locale's encoding tells where a character ends, and under C
        # UTF-8's does.
        for locale in ("C", "C.UTF-8"):
            for label, keys, echo, status, command in cases:
                if locale != "C" and max(keys) < 0x80:
                    continue
                with self.subTest(label, locale=locale):
                    with open(self.command_file(), "wb"):
                        pass
                    terminal = self.menu({"LC_ALL": locale})
                    terminal.read_until(b"Select => ")
                    terminal.send(keys + b"1")
                    left = left_in_input(terminal)
                    code, output, _ = terminal.finish()
                    self.assertTrue(output.endswith(b"Select => " + echo), output)
                    self.assertEqual((code, left), (status, b""))
                    self.assertEqual(self.read_command_file(), command)
                    self.assertEqual(terminal.after, terminal.before)

    def test_a_double_byte_character_is_one_key(self):
        # Their second bytes could begin characters of UTF-8 or stand alone.
        cases = [(("ja_JP", "SHIFT_JIS"), b"\x82\xa0"), (("zh_CN", "GBK"), b"\xb0\xa1")]
        for (source, charmap), character in cases:
            locale = private_locale(source, charmap)
            if locale is None:
                self.skipTest(f"no {source}.{charmap} locale can be made here")
            for keys, echo in ((character, b"0\n"), (b"\x1b" + character, b"none\n")):
                with self.subTest(charmap, keys=keys):
                    terminal = self.menu(locale)
                    terminal.read_until(b"Select => ")
                    terminal.send(keys + b"1")
                    left = left_in_input(terminal)
                    terminal.finish()
                    self.assertTrue(terminal.output.endswith(b"Select => " + echo), terminal.output)
                    self.assertEqual(left, b"")

    # Single keys, and bursts that begin with a key as a paste or the
    # terminal sends them: the label, the bytes, the answer, the status and
    # the entry chosen.
    BURSTS = [
        ("a digit", b"1", b"1\n", 0, 1), ("Enter", b"\r", b"0\n", 0, 0), ("Esc", b"\x1b", b"none\n", 1, None),
        ("an arrow", b"\x1b[A", b"none\n", 1, None),
        ("a paste that begins with a digit", b"1echo TYPED\n", b"1\n", 0, 1),
        ("a paste that begins with another key", b"xtouch FILE\r", b"0\n", 0, 0),
        ("a paste that begins with a character", b"\xc3\xa9echo TYPED\n", b"0\n", 0, 0),
        ("a paste of 64 KiB", b"2" + b"echo TYPED; " * 5461 + b"\n", b"0\n", 0, 0),
        ("an arrow and a paste", b"\x1b[Becho TYPED\n", b"none\n", 1, None),
        ("a bracketed paste holding a newline", b"\x1b[200~touch FILE\nls\n\x1b[201~", b"none\n", 1, None),
        ("a bracketed paste of a digit", b"\x1b[200~1\x1b[201~", b"none\n", 1, None),
        ("a bracketed paste holding escape sequences",
         b"\x1b[200~a\x1b[A\x1b[20\x1b[201\x1b[200~b\n\x1b[201~", b"none\n", 1, None),
        ("a bracketed paste and a paste behind it", b"\x1b[200~ls\n\x1b[201~echo AFTER\n", b"none\n", 1, None),
        ("a bracketed paste of 64 KiB", b"\x1b[200~" + b"echo TYPED\n" * 5958 + b"\x1b[201~", b"none\n", 1, None),
        ("an X10 mouse report", b"\x1b[M !!", b"none\n", 1, None),
        ("an X10 mouse report far out", b"\x1b[M#\xc3\xff", b"none\n", 1, None),
        ("an SGR mouse press and release", b"\x1b[<0;12;5M\x1b[<0;12;5m", b"none\n", 1, None),
        ("a CSI sequence of 130 bytes", b"\x1b[" + b"1;" * 63 + b"2~echo TAIL\n", b"none\n", 1, None),
    ]

    def check_burst_answer(self, terminal, echo, status, entry):
        """The whole output, status, command file and terminal settings
        after a burst; nothing of it left in the terminal's input."""
        left = left_in_input(terminal)
        code, output, err = terminal.finish()
        self.assertEqual(output, PROGRESS + example_menu(b"33;1", b"0;41") + echo)
        self.assertEqual((code, err, left), (status, b"", b""))
        commands = [b'@D:\r\n@cd "\\WORK\\SRC"', b'@E:\r\n@cd "\\OLD\\WORK"']
        self.assertEqual(self.read_command_file(), b"" if entry is None else commands[entry])
        self.assertEqual(terminal.after, terminal.before)

    def test_nothing_of_a_burst_is_left_for_the_shell(self):
        # A plain paste picks by its first byte, as the key alone does; an
        # escape sequence of any length, a bracketed paste and a mouse
        # report cancel as Esc does.
        for label, burst, echo, status, entry in self.BURSTS:
            with self.subTest(label):
                terminal = self.menu_waiting_for_its_key({"LC_ALL": "C.UTF-8"})
                write_all(terminal.master, burst)
                self.check_burst_answer(terminal, echo, status, entry)

    def test_a_paste_that_comes_in_pieces_is_dropped_whole(self):
        # The second piece is sent once the program has read the first:
        # the program waits for it, as for a terminal that takes a while
        # between the pieces of one paste.
        cases = [
            ("a paste", [b"1echo TY", b"PED\n"], b"1\n", 0, 1),
            ("a bracketed paste", [b"\x1b[200~touch FI", b"LE\n\x1b[20", b"1~echo AFTER\n"], b"none\n", 1, None),
            ("an X10 mouse report", [b"\x1b[M", b" !!"], b"none\n", 1, None),
        ]
        for label, pieces, echo, status, entry in cases:
            with self.subTest(label):
                terminal = self.menu_waiting_for_its_key()
                for piece in pieces:
                    write_all(terminal.master, piece)
                    wait_until_read(terminal)
                self.check_burst_answer(terminal, echo, status, entry)

    def test_a_slow_paste_of_some_seconds_is_dropped_whole(self):
        # A paste over a slow line: a line every 30 ms for 3 seconds, each
        # sent once the program has read the last, so that no pause
        # between the pieces is long enough to end the burst.
        cases = [
            ("a paste", b"1echo TYPED\n", [b"touch SLOW\n"], b"1\n", 0, 1),
            ("a bracketed paste", b"\x1b[200~", [b"touch SLOW\n", b"\x1b[201~"], b"none\n", 1, None),
        ]
        for label, start, tail, echo, status, entry in cases:
            with self.subTest(label):
                terminal = self.menu_waiting_for_its_key()
                write_all(terminal.master, start)
                pieces = [b"echo TYPED\n"] * 100 + tail
                for piece in pieces:
                    wait_until_read(terminal)
                    time.sleep(0.03)  # the line's pace, not a wait for the program
                    write_all(terminal.master, piece)
                wait_until_read(terminal)
                self.check_burst_answer(terminal, echo, status, entry)

    def test_a_paste_without_end_does_not_hold_the_program(self):
        # The paste goes on until the program has ended: the program stops
        # waiting for its end after a bounded time and answers.
        cases = [("a paste", b"1", 0, 1), ("a bracketed paste", b"\x1b[200~", 1, None)]
        for label, start, status, entry in cases:
            with self.subTest(label):
                terminal = self.menu_waiting_for_its_key()
                os.write(terminal.master, start)
                deadline = time.time() + 30
                os.set_blocking(terminal.master, False)
                while terminal.process.poll() is None:
                    self.assertLess(time.time(), deadline, "the paste held the program")
                    _, ready, _ = select.select([], [terminal.master], [], 0.05)
                    try:
                        if ready:
                            os.write(terminal.master, b"echo TYPED\n" * 100)
                    except BlockingIOError:
                        pass
                os.set_blocking(terminal.master, True)
                code, _, _ = terminal.finish()
                commands = [b'@D:\r\n@cd "\\WORK\\SRC"', b'@E:\r\n@cd "\\OLD\\WORK"']
                self.assertEqual(code, status)
                self.assertEqual(self.read_command_file(), b"" if entry is None else commands[entry])
                self.assertEqual(terminal.after, terminal.before)

    def test_alt_keys_that_begin_longer_sequences(self):
        # Alt-[, Alt-O and Alt-Esc begin what other keys go on with, so a
        # key right behind them would belong to them; alone they are read
        # whole, and cancel.
        for keys in (b"\x1b[", b"\x1bO", b"\x1b\x1b"):
            with self.subTest(keys=keys):
                terminal = self.menu()
                terminal.read_until(b"Select => ")
                terminal.send(keys)
                left = left_in_input(terminal)
                code, output, _ = terminal.finish()
                self.assertTrue(output.endswith(b"Select => none\n"), output)
                self.assertEqual((code, left), (1, b""))
                self.assertEqual(terminal.after, terminal.before)

    def test_keys_typed_ahead_of_the_menu_are_dropped(self):
        # The keys stand on the terminal before the program starts: a shell
        # takes the first line and hands the terminal on.
        script = 'IFS= read -r line; exec "$0" -n -o"$1" de:work'
        terminal = Terminal(self, command=["sh", "-c", script, ZERA2, self.command_file()],
                            env={"PS1": "$ "})
        os.write(terminal.master, b"go\n1\nq\x1b[Bls")
        terminal.read_until(b"Select => ")
        terminal.send(b"0")
        left = left_in_input(terminal)
        code, output, _ = terminal.finish()
        self.assertTrue(output.endswith(b"Select => 0\n"), output)
        self.assertEqual((code, left), (0, b""))
        self.assertEqual(self.read_command_file(), b'@D:\r\n@cd "\\WORK\\SRC"')

    def test_stop_under_the_shell_functions_cancels(self):
        # The functions set ZERA2_MISS for their call; a function would go
        # on at once after a stop, and nobody would read the command file
        # after fg.
        for value in ("refresh", "age", ""):
            with self.subTest(ZERA2_MISS=value):
                terminal = self.menu({"ZERA2_MISS": value})
                terminal.read_until(b"Select => ")
                terminal.send(b"\x1a")
                code, output, err = terminal.finish()
                self.assertTrue(output.endswith(b"Select => none\n"), output)
                self.assertEqual((code, err), (1, b"zera2: menu left by Ctrl-Z; nothing changed\n"))
                self.assertFalse(os.path.exists(self.command_file()))
                self.assertEqual(terminal.after, terminal.before)

    def test_signals_while_waiting_for_the_key(self):
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=number):
                terminal = self.menu()
                terminal.read_until(b"Select => ")
                terminal.wait_for_key_mode()
                terminal.process.send_signal(number)
                code, _, _ = terminal.finish()
                self.assertEqual(code, -number)
                self.assertEqual(terminal.after, terminal.before)

    def test_interrupt_signal_cancels(self):
        terminal = self.menu()
        terminal.read_until(b"Select => ")
        terminal.wait_for_key_mode()
        terminal.process.send_signal(signal.SIGINT)
        code, output, _ = terminal.finish()
        self.assertTrue(output.endswith(b"Select => none\n"), output)
        self.assertEqual(code, 1)
        self.assertEqual(terminal.after, terminal.before)

    def test_stop_at_the_menu_and_continue(self):
        """Ctrl-Z at the menu under a shell with job control, then fg."""
        # dash leaves the terminal's mode to its jobs, so what the terminal
        # is while the program is stopped is what the program left.
        shell = Terminal(self, command=["dash", "-i"], env={"PS1": "$ ", "ENV": ""})
        shell.read_until(b"$ ")
        os.write(shell.master, b"'%s' -n -o'%s' de:work\n" % (ZERA2.encode(), self.command_file().encode()))
        shell.read_until(b"Select => ")
        shell.wait_for_key_mode()
        os.write(shell.master, b"\x1a")
        shell.read_until(b"Stopped")
        shell.wait_for_line_mode()
        self.assertEqual(termios.tcgetattr(shell.slave), shell.before)
        self.assertFalse(os.path.exists(self.command_file()))
        os.write(shell.master, b"fg\n")
        shell.send(b"1")
        shell.read_until(b"de:work\n1\n")
        os.write(shell.master, b"echo status:$?; exit\n")
        shell.read_until(b"status:0")
        shell.finish()
        self.assertEqual(self.read_command_file(), b'@E:\r\n@cd "\\OLD\\WORK"')
        self.assertEqual(shell.after, shell.before)

    def test_continued_after_a_stop_from_outside(self):
        # SIGSTOP cannot be caught: a shell that took the terminal back set
        # its own mode, and the program sets the one-key mode again.
        terminal = self.menu()
        terminal.read_until(b"Select => ")
        terminal.wait_for_key_mode()
        terminal.process.send_signal(signal.SIGSTOP)
        termios.tcsetattr(terminal.slave, termios.TCSANOW, terminal.before)
        terminal.process.send_signal(signal.SIGCONT)
        terminal.send(b"1")
        code, output, _ = terminal.finish()
        self.assertTrue(output.endswith(b"Select => 1\n"), output)
        self.assertEqual(code, 0)
        self.assertEqual(terminal.after, terminal.before)


class Keys(World):
    """The mapping of every kind of byte, read from a pipe as it comes."""

    def setUp(self):
        super().setUp()
        names = ["e%02d" % i for i in range(16)]
        self.mkdirs("C", *names)
        self.write_tree("C", [(name, 11) for name in names])

    def choose(self, fragment, key):
        return self.run_zera2("-o" + self.command_file(), fragment, stdin=key)

    def test_three_entries(self):
        self.write_tree("D", [("three0", 11), ("three1", 11), ("three2", 11)])
        self.mkdirs("D", "three0", "three1", "three2")
        cases = [(b"0", 0), (b"1", 1), (b"2", 2), (b"3", 0), (b"9", 0), (b"F", 0), (b"z", 0)]
        for key, index in cases:
            with self.subTest(key=key):
                result = self.choose("d:three", key)
                self.assertTrue(result.out.endswith(b"Select => %x\n" % index), result.out)
                self.assertEqual(self.read_command_file(), b'@D:\r\n@cd "\\three%d"' % index)

    def test_sixteen_entries(self):
        cases = [(b"f", 15), (b"F", 15), (b"a", 10), (b"B", 11), (b"g", 0), (b"\x80", 0),
                 (b"\xff", 0), (b"\x00", 0), (b"\t", 0)]
        for key, index in cases:
            with self.subTest(key=key):
                result = self.choose("e", key)
                self.assertEqual(result.status, 0)
                self.assertTrue(result.out.endswith(b"Select => %x\n" % index), result.out)
                self.assertIn(b"\nF: C:/\x1b[33;1me\x1b[m15\x1b[m \n", result.out)
                self.assertEqual(self.read_command_file(), b'@C:\r\n@cd "\\e%02d"' % index)

    def test_cancel_and_end_of_input(self):
        for key in (b"", b"\x03", b"\x1b", b"q"):
            with self.subTest(key=key):
                result = self.choose("e", key)
                self.assertTrue(result.out.endswith(b"Select => none\n"), result.out)
                self.assertEqual(result.status, 1)

    def test_empty_search_string_highlights_nothing(self):
        result = self.choose("c:", b"1")
        self.assertIn(b"0: C:\x1b[33;1m\x1b[0;41m/e00\x1b[m \n", result.out)
        self.assertIn(b"1: C:\x1b[33;1m\x1b[m/e01\x1b[m \n", result.out)


class ControlBytesOfNames(World):
    """Names whose bytes would move the cursor or repaint the screen: on a
    terminal each control byte shows as "?", anywhere else it goes out as
    it is, and the command file always holds the name itself."""

    PAINT = b"a\x1b[2J\x1b[Hwork"
    BELL = b"b\x07\x7fwork\r"

    def setUp(self):
        super().setUp()
        for name in (self.PAINT, self.BELL):
            os.makedirs(os.path.join(self.drives["C"].encode(), name))
        self.write_tree("C", [(self.PAINT, 11), (self.BELL, 11)])

    def test_menu_on_a_terminal(self):
        terminal = Terminal(self, "-o" + self.command_file(), "work")
        terminal.read_until(b"Select => ")
        terminal.send(b"1")
        status, output, err = terminal.finish()
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(output, b"\x1b[K\n\x1b[0;41m"
                         b"0: C:/a?[2J?[H\x1b[33;1mwork\x1b[0;41m\x1b[m \n"
                         b"1: C:/b??\x1b[33;1mwork\x1b[m?\x1b[m \n"
                         b"Select => 1\n")
        self.assertEqual(self.read_command_file(), b'@C:\r\n@cd "\\' + self.BELL + b'"')

    def test_listing_and_progress_on_a_terminal_and_in_a_pipe(self):
        for args in (["-t", "work"], ["-n", "-t", "work"], ["-s", "-t", "work"]):
            with self.subTest(args=args):
                terminal = Terminal(self, *args)
                status, output, _ = terminal.finish()
                self.assertEqual(status, 0)
                self.assertTrue(output.endswith(b"2\nC:/a?[2J?[Hwork\nC:/b??work?\n"), output)
                self.assertNotIn(b"\x1b[2J", output)
                self.assertNotIn(b"\x07", output)
                # In a pipe the count and the paths alone: no progress line.
                piped = self.run_zera2(*args)
                self.assertEqual(piped.out, b"2\nC:/" + self.PAINT + b"\nC:/" + self.BELL + b"\n", piped)
                if "-s" in args:
                    # The progress line of the build, on the terminal.
                    self.assertIn(b"C:/a?[2J?[Hwork \x1b[K\r", output)


    def test_bytes_at_the_edges_of_the_control_range_on_a_terminal(self):
        # 0x1F and 0x7F show as "?"; the blank, 0x7E, 0x80 and 0xFF as
        # they are.
        names = [b"k\x1f", b"k ", b"k~", b"k\x7f", b"k\x80", b"k\xff"]
        shown = [b"k?", b"k ", b"k~", b"k?", b"k\x80", b"k\xff"]
        self.write_tree("C", [(name, 11) for name in names])
        os.makedirs(os.path.join(self.drives["C"].encode(), b"k\x80"))
        terminal = Terminal(self, "-t", "k", env={"LC_ALL": "C.UTF-8"})
        status, output, _ = terminal.finish()
        self.assertEqual((status, output), (0, b"6\n" + b"".join(b"C:/" + n + b"\n" for n in shown)))
        terminal = Terminal(self, "-o" + self.command_file(), "k", env={"LC_ALL": "C.UTF-8"})
        terminal.read_until(b"Select => ")
        terminal.send(b"4")
        status, output, err = terminal.finish()
        menu = b"".join(b"%d: C:/\x1b[33;1mk\x1b[%sm%s\x1b[m \n" % (i, b"0;41" if i == 0 else b"", n[1:])
                        for i, n in enumerate(shown))
        self.assertEqual((status, output, err), (0, b"\x1b[K\n\x1b[0;41m" + menu + b"Select => 4\n", b""))
        self.assertEqual(self.read_command_file(), b'@C:\r\n@cd "\\k\x80"')


class ResolvedTargets(World):
    def test_parent_on_two_drives(self):
        self.mkdirs("C", "OS2/APPS")
        self.write_tree("C", [])
        self.write_tree("D", [])
        cwd = self.path("C", "OS2/APPS")
        # D's current directory is its root, so it has no ".."; E shares C's
        # root (C stays the current drive) and has one.
        self.map_drive("E", self.drives["C"])
        result = self.run_zera2("-o" + self.command_file(), "..", stdin=b"1",
                                env={"DOZA": "de"}, cwd=cwd)
        self.assertEqual(
            result.out,
            b"\n\x1b[0;41m"
            b"0: C:\x1b[33;1m..\x1b[0;41m (C:/OS2)\x1b[m \n"
            b"1: E:\x1b[33;1m..\x1b[m (E:/OS2)\x1b[m \n"
            b"Select => 1\n",
        )
        self.assertEqual(self.read_command_file(), b'@E:\r\n@cd ".."')


def fish_quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


class MenuUnderTheFunctions:
    """The menu under kiv in a real terminal (tmux), for every shell: keys
    that send escape sequences leave nothing for the shell's next command,
    and Ctrl-Z at the menu cancels the jump with one line."""

    shell = None
    shells = {
        # command, functions file, quoting, "status and number of jobs"
        "bash": (["bash", "--norc", "--noprofile"], "kiv.bash", shlex.quote, "echo state:$?:$(jobs | wc -l)"),
        "zsh": (["zsh", "-f"], "kiv.bash", shlex.quote, "echo state:$?:${#jobstates}"),
        "fish": (["fish", "--no-config"], "kiv.fish", fish_quote, "echo state:$status:(jobs -p | count)"),
    }

    def setUp(self):
        if shutil.which(self.shell) is None:
            self.skipTest(self.shell + " is not installed")
        super().setUp()
        self.mkdirs("C", "alpha/proj", "beta/proj")
        self.run_zera2("-sc")
        command, name, self.quote, self.state = self.shells[self.shell]
        bin_dir = os.path.dirname(ZERA2)
        tmp = os.path.join(self.base, "tmp")
        os.makedirs(tmp)
        env = self.environment({"PATH": bin_dir + ":" + os.environ.get("PATH", ""), "TMPDIR": tmp,
                                "HOME": self.base, "TERM": "xterm"})
        self.tmux = TmuxTerminal(self, command, env, self.quote)
        self.tmux.keys(f"source {self.quote(os.path.join(bin_dir, name))}", "Enter")
        self.tmux.keys(f"cd {self.quote(self.drives['C'])}", "Enter")
        self.assertEqual(self.tmux.where(), self.drives["C"])

    def menu(self, before="", number=1):
        """Asks for the menu of "proj", after the commands `before`; the
        directory that entry `number` names."""
        self.tmux.keys("clear", "Enter")
        deadline = time.time() + 15
        while "Select =>" in self.tmux.screen():  # an earlier menu
            self.assertLess(time.time(), deadline, self.tmux.screen())
            time.sleep(0.05)
        self.tmux.keys(before + "kiv proj", "Enter")
        self.tmux.wait_for("Select =>")
        prefix = "%d: C:/" % number
        entry = [line for line in self.tmux.screen().splitlines() if line.startswith(prefix)][0]
        return self.path("C", entry[len(prefix):].strip())

    def test_escape_sequences_leave_nothing_for_the_shell(self):
        # The key cancels as Esc does; the next command is pwd, typed after
        # it: had a byte of the sequence stayed behind, the shell would run
        # "[Bpwd".
        for key in ("Down", "F5", "M-x", "M-Up"):
            with self.subTest(key=key):
                self.menu()
                self.tmux.keys(key)
                # What is typed before the answer goes with the key.
                self.tmux.wait_for("none")
                self.assertEqual(self.tmux.where(), self.drives["C"], self.tmux.screen())
                # What the test types next may be echoed before the menu
                # turns echo off (a slow build): the answer still follows.
                self.assertRegex(self.tmux.screen(), r"Select => (pwd [^\n]*\n)?none\n")

    def test_ctrl_z_at_the_menu_cancels_the_jump(self):
        self.menu()
        self.tmux.keys("C-z")
        self.tmux.wait_for("zera2: menu left by Ctrl-Z; nothing changed")
        # A cancel (status 1), no job stopped, and the shell where it was.
        self.tmux.keys(self.state, "Enter")
        self.tmux.wait_for("state:1:0")
        self.assertEqual(self.tmux.where(), self.drives["C"])
        # The next jump goes as ever.
        chosen = self.menu()
        self.tmux.keys("1")
        self.tmux.wait_for("Select => 1")
        self.assertEqual(self.tmux.where(), chosen)

    def test_a_paste_at_the_menu_runs_nothing(self):
        # Pasted from tmux's buffer, as a terminal pastes: a plain paste
        # picks by its first byte, and a bracketed one (the shell left the
        # mode on) cancels. Had the rest reached the shell, it would have
        # made PASTED where the shell stands.
        cases = [
            ("a plain paste", "", "xtouch PASTED\n", [], "Select => 0", 0),
            ("a bracketed paste", "printf '\\033[?2004h'; ", "touch PASTED\n", ["-p"], "Select => none", None),
        ]
        for label, before, text, options, answer, entry in cases:
            with self.subTest(label):
                start = self.tmux.where()
                chosen = self.menu(before, 0)
                subprocess.run(["tmux", "-L", self.tmux.socket, "set-buffer", "-b", "pasted", text], check=True)
                subprocess.run(["tmux", "-L", self.tmux.socket, "paste-buffer", "-d", "-b", "pasted"] + options,
                               check=True)
                self.tmux.wait_for(answer)
                where = start if entry is None else chosen
                self.assertEqual(self.tmux.where(), where, self.tmux.screen())
                self.assertEqual([p for p in (start, where) if os.path.exists(os.path.join(p, "PASTED"))], [])


class BashMenu(MenuUnderTheFunctions, World):
    shell = "bash"


class ZshMenu(MenuUnderTheFunctions, World):
    shell = "zsh"


class FishMenu(MenuUnderTheFunctions, World):
    shell = "fish"
