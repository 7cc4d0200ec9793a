"""The host PIN dialog (veldlkn1.so) on a desktop: the pinentry beside it is our scripted one
(scripted_pinentry.py), which records every line it is sent and answers from a script.

usage: pinentry_prompt_test.py --driver PIN_DIALOG_DRIVER --module VELDLKN1_SO --wrapper VELPKKNW_SO
                               --fake-token FAKE_VELPKKN1_SO --scripted-pinentry SCRIPTED_PINENTRY_PY

The driver runs without a controlling terminal (a new session, commands on a pipe) unless a case puts it on
a pseudo-terminal; DISPLAY is set to a display nobody serves, which is all the dialog looks at.
"""

import argparse
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from modules import lay_out_modules  # noqa: E402
from pty_session import PtySession  # noqa: E402

from driver_output import (CANCELLED, FEW, FINAL, RESULT, WARNING_CASES, WRONG, Result, ResultAssertions,  # noqa: E402
                           command)

DRIVER = MODULE = WRAPPER = FAKE_TOKEN = SCRIPTED = None
UNAVAILABLE = 0x80003003
WAIT = 30.0  # for any answer of the driver; a scripted prompt answers in well under a second
GREETING = "OK Pleased to meet you"
CANCEL = ["ERR 83886179 Operation cancelled <Pinentry>"]
TERMINAL_PROMPT = rb"PIN \(Ctrl-D cancels\): "
O_CLOEXEC = 0o2000000
WRITE = re.compile(rb"write rv=0x([0-9a-f]{8}) logins=(\d+) pin=([0-9a-f]*) created=(\d+)")
SIGNALS = re.compile(rb"signals (.*)")


def pin(value):
    return ["D " + value, "OK"]


def environment(**changes):
    """The test's environment for the driver: a display to be on, the locale in LANG alone."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY", "LC_ALL", "LC_CTYPE", "LANG")}
    env.update(DISPLAY=":4711", LANG="C.UTF-8", TERM="xterm-scripted")
    env.update({key: value for key, value in changes.items() if value is not None})
    for key in [key for key, value in changes.items() if value is None]:
        env.pop(key, None)
    return env


class Desk:
    """A directory with veldlkn1.so and the scripted pinentry beside it, as a deployer lays them out."""

    def __init__(self, test, runs, pinentry=True, prefix="pin-dialog-pinentry-"):
        self.directory = tempfile.mkdtemp(prefix=prefix)
        test.addCleanup(shutil.rmtree, self.directory, True)
        self.module = os.path.join(self.directory, "veldlkn1.so")
        shutil.copy(MODULE, self.module)
        if pinentry:
            plant_scripted_pinentry(self.directory, runs)

    def runs(self):
        return read_runs(self.directory)


def plant_scripted_pinentry(directory, runs):
    path = os.path.join(directory, "pinentry")
    shutil.copy(SCRIPTED, path)
    os.chmod(path, 0o755)
    with open(os.path.join(directory, "pinentry-script.json"), "w") as f:
        json.dump({"runs": runs}, f)


def read_runs(directory):
    runs = []
    while os.path.exists(os.path.join(directory, "pinentry-run-%d.json" % len(runs))):
        with open(os.path.join(directory, "pinentry-run-%d.json" % len(runs))) as f:
            runs.append(json.load(f))
    return runs


def keywords(run):
    return [line.split(" ", 1)[0] for line in run["lines"]]


def argument(run, keyword):
    """The decoded argument of the keyword's only line in the run."""
    found = [line[len(keyword) + 1:] for line in run["lines"] if line.split(" ", 1)[0] == keyword]
    assert len(found) == 1, (keyword, run["lines"])
    return urllib.parse.unquote(found[0], errors="surrogateescape")


def options(run):
    return dict(urllib.parse.unquote(line[len("OPTION "):]).split("=", 1) for line in run["lines"]
                if line.startswith("OPTION "))


def children(pid):
    """The pids of the process's children, zombies included."""
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            found += [int(child) for child in f.read().split()]
    return found


class Driver:
    """pin_dialog_driver without a controlling terminal, its commands on a pipe, read a line at a time."""

    def __init__(self, test, argv, env=None, cwd=None, pass_fds=()):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        env=env or environment(), cwd=cwd, start_new_session=True, pass_fds=pass_fds)
        self.output = b""
        test.addCleanup(self.close)

    def send(self, text):
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def expect(self, pattern):
        regex = re.compile(pattern)
        deadline = time.monotonic() + WAIT
        while True:
            match = regex.search(self.output)
            if match:
                self.output = self.output[match.end():]
                return match
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [], max(left, 0))
            chunk = os.read(self.process.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                raise AssertionError("no %r from the driver (%s); output:\n%s" % (
                    pattern, "ended %s" % self.process.poll() if ready else "timed out",
                    self.output.decode(errors="replace")))
            self.output += chunk

    def prompt(self, text):
        self.send(text)
        return Result(self.expect(RESULT.pattern))

    def signals(self):
        self.send("signals")
        return dict(item.split("=") for item in self.expect(SIGNALS.pattern).group(1).decode().split())

    def finish(self):
        self.process.stdin.close()
        return self.process.wait(timeout=WAIT)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass


class PinentryPromptTest(ResultAssertions, unittest.TestCase):
    def driver(self, desk, **kwargs):
        return Driver(self, [DRIVER, desk.module], **kwargs)

    def assert_unavailable(self, result):
        self.assertEqual(result.status, UNAVAILABLE)
        self.assertEqual((result.written, result.guard), (0, "intact"), "a prompt without an answer wrote")

    def test_route_takes_a_wayland_display_and_the_systems_pinentry_when_none_usable_is_beside(self):
        """Which pinentry runs: the deployer's beside the module when it is an executable regular file, else
        /usr/bin/pinentry, here a scripted one bind-mounted there in a mount namespace of the driver's own."""
        def beside_directory(directory):
            os.mkdir(os.path.join(directory, "pinentry"))

        def beside_unexecutable(directory):
            plant_scripted_pinentry(directory, [{"GETPIN": [pin("6666")]}])
            os.chmod(os.path.join(directory, "pinentry"), 0o644)

        cases = [
            # name, the driver's display variables, what lies beside, the system's pinentry, who answers
            ("Wayland alone", {"DISPLAY": None, "WAYLAND_DISPLAY": "wayland-0"}, "scripted", None, "beside"),
            ("X alone", {}, "scripted", None, "beside"),
            ("nothing beside", {}, None, "scripted", "system"),
            ("a directory beside", {}, beside_directory, "scripted", "system"),
            ("a file beside that may not be run", {}, beside_unexecutable, "scripted", "system"),
            ("Wayland alone, nothing beside", {"DISPLAY": None, "WAYLAND_DISPLAY": "wayland-0"}, None, "scripted",
             "system"),
            ("no pinentry anywhere", {}, None, "/dev/null", None),
            ("a pinentry but no display", {"DISPLAY": None}, "scripted", "scripted", None),
        ]
        for name, display, beside, system, answerer in cases:
            with self.subTest(name):
                desk = Desk(self, [{"GETPIN": [pin("1111")]}], pinentry=beside == "scripted")
                if callable(beside):
                    beside(desk.directory)
                argv = [DRIVER, desk.module]
                system_desk = None
                if system is not None:
                    mounted = system
                    if system == "scripted":
                        system_desk = Desk(self, [{"GETPIN": [pin("2222")]}], prefix="pin-dialog-system-")
                        mounted = os.path.join(system_desk.directory, "system-pinentry")
                        with open(mounted, "w") as f:
                            f.write('#!/bin/sh\nexec /usr/bin/python3 %s/pinentry "$@"\n' % system_desk.directory)
                        os.chmod(mounted, 0o755)
                    self.assertTrue(os.path.exists("/usr/bin/pinentry"),
                                    "/usr/bin/pinentry is missing: scripts/setup installs pinentry-gtk2")
                    namespace = ["unshare", "--mount", "--propagation", "private"]
                    if os.geteuid() != 0:
                        namespace.append("--map-root-user")
                    argv = namespace + ["/bin/sh", "-c", 'mount --bind "$0" /usr/bin/pinentry && exec "$@"',
                                        mounted] + argv
                driver = Driver(self, argv, env=environment(**display))
                result = driver.prompt(command())
                if answerer is None:
                    self.assert_unavailable(result)
                else:
                    self.assert_pin(result, b"1111" if answerer == "beside" else b"2222")
                self.assertEqual(len(desk.runs()), 1 if answerer == "beside" else 0)
                if system_desk is not None:
                    self.assertEqual(len(system_desk.runs()), 1 if answerer == "system" else 0)

    def test_window_gets_the_texts_of_the_windows_dialog(self):
        desk = Desk(self, [{"GETPIN": [pin("1234")]}])
        driver = self.driver(desk)
        self.assert_pin(driver.prompt(command(min=4, max=8)), b"1234")
        self.assertEqual(driver.finish(), 0)
        [run] = desk.runs()
        self.assertEqual(keywords(run), ["OPTION", "SETTITLE", "SETDESC", "SETPROMPT", "GETPIN", "BYE"])
        self.assertEqual(options(run), {"lc-ctype": "C.UTF-8"}, "no terminal: no ttyname, no ttytype")
        self.assertEqual(argument(run, "SETTITLE"), "PIN required")
        self.assertEqual(argument(run, "SETDESC"),
                         'pin_dialog_driver wants to use the token "Demo token".\nThe PIN has 4 to 8 characters.')
        self.assertEqual(argument(run, "SETPROMPT"), "PIN:")
        self.assertEqual(run["ended"], "bye")

    def test_key_prompt_description_names_the_operation_the_key_and_the_token(self):
        on_token = '\non the token "Demo token".\nThe PIN has 4 to 8 characters.'
        login = 'pin_dialog_driver wants to use the token "Demo token".\nThe PIN has 4 to 8 characters.'
        long_key = "ab" + "\u00e9" * 60  # 122 bytes; a window shows 99 of them at most
        cases = [
            # fields, the description
            ({"purpose": "sign", "key": "Signing key"},
             'pin_dialog_driver wants to sign with the key "Signing key"' + on_token),
            ({"purpose": "decrypt", "key": "Mail 50%"},
             'pin_dialog_driver wants to decrypt with the key "Mail 50%"' + on_token),
            ({"purpose": "sign", "keyhex": b"Key\x1b[2J\x07\r\n%0A\xc2\x9b".hex()},
             'pin_dialog_driver wants to sign with the key "Key?[2J???%0A?"' + on_token),
            ({"purpose": "sign", "keyhex": long_key.encode().hex()},
             'pin_dialog_driver wants to sign with the key "ab' + "\u00e9" * 48 + '"' + on_token),
            ({"purpose": "sign", "count_low": 1},
             "pin_dialog_driver wants to sign with the key (key without a label)" + on_token + "\n" + FEW),
            ({"purpose": "login", "key": "Signing key"}, login),
            ({"purpose": "9", "key": "Signing key"}, login),
        ]
        desk = Desk(self, [{"GETPIN": [pin("1234")]}])
        driver = self.driver(desk)
        for fields, description in cases:
            with self.subTest(fields=fields):
                self.assert_pin(driver.prompt(command(**fields)), b"1234")
                run = desk.runs()[-1]
                self.assertEqual(keywords(run), ["OPTION", "SETTITLE", "SETDESC", "SETPROMPT", "GETPIN", "BYE"])
                self.assertEqual(argument(run, "SETTITLE"), "PIN required")
                self.assertEqual(argument(run, "SETDESC"), description)
                self.assertTrue(all("\r" not in line and "\x1b" not in line for line in run["lines"]))

    def test_wrong_pin_of_a_key_prompt_goes_to_the_error_line(self):
        desk = Desk(self, [{"GETPIN": [CANCEL]}])
        self.assert_cancelled(self.driver(desk).prompt(command(purpose="decrypt", key="Mail key", retry=1)))
        [run] = desk.runs()
        self.assertNotIn(WRONG, argument(run, "SETDESC"))
        self.assertEqual(argument(run, "SETERROR"), WRONG)

    def test_inquiry_is_declined_and_the_answer_after_it_taken(self):
        desk = Desk(self, [{"GETPIN": [["S PROGRESS x", "# a comment", "INQUIRE QUALITY 12", "<read>", "D 1234",
                                        "OK"]]}])
        self.assert_pin(self.driver(desk).prompt(command()), b"1234")
        self.assertEqual(desk.runs()[0]["lines"][-2:], ["CAN", "BYE"])

    def test_warnings_go_to_the_description_and_a_wrong_pin_to_the_error_line(self):
        desk = Desk(self, [{"GETPIN": [CANCEL]}])
        driver = self.driver(desk)
        for count_low, final_try, retry, shown in WARNING_CASES:
            with self.subTest(count_low=count_low, final=final_try, retry=retry):
                self.assertEqual(driver.prompt(command(count_low=count_low, final=final_try, retry=retry)).status,
                                 CANCELLED)
                run = desk.runs()[-1]
                description = argument(run, "SETDESC")
                for warning in (FEW, FINAL):
                    self.assertEqual(warning in description, warning in shown, description)
                self.assertNotIn(WRONG, description)
                if WRONG in shown:
                    self.assertEqual(argument(run, "SETERROR"), WRONG)
                    self.assertLess(keywords(run).index("SETERROR"), keywords(run).index("GETPIN"))
                else:
                    self.assertNotIn("SETERROR", keywords(run))

    def test_label_and_program_name_are_escaped_and_their_controls_replaced(self):
        label = b"50%\nOff\r%0A\x1b"
        desk = Desk(self, [{"GETPIN": [CANCEL]}])
        driver = self.driver(desk)
        driver.prompt(command(label="", labelhex=label.hex()))
        run = desk.runs()[-1]
        [raw] = [line for line in run["lines"] if line.startswith("SETDESC ")]
        self.assertIn('token "50%25?Off?%250A?".%0A', raw)
        self.assertEqual(argument(run, "SETDESC").split("\n")[0],
                         'pin_dialog_driver wants to use the token "50%?Off?%0A?".')
        self.assertTrue(all("\r" not in line for line in run["lines"]))

        # A raw CSI (0x9B, not UTF-8 here), in the prompt and in the lock notice.
        driver.prompt(command(label="", labelhex="9b324a"))
        description = argument(desk.runs()[-1], "SETDESC")
        self.assertIn('the token "?2J".', description)
        driver.send(command("locked", label="", labelhex="9b324a"))
        driver.expect(rb"notified")
        self.assertIn('the token "?2J" is locked', argument(desk.runs()[-1], "SETDESC"))
        self.assertFalse([line for run in desk.runs() for line in run["lines"] if "\udc9b" in line])

        # A program whose file name has a % and control characters.
        program = os.path.join(desk.directory, "drv%0A\x1b[2J\x07x")
        shutil.copy(DRIVER, program)
        named = Driver(self, [program, desk.module])
        named.prompt(command())
        self.assertTrue(argument(desk.runs()[-1], "SETDESC").startswith(
            'drv%0A?[2J?x wants to use the token "Demo token".'))

    def test_wrong_pin_under_the_wrapper_brings_the_error_line_before_the_second_getpin(self):
        desk = Desk(self, [{"GETPIN": [pin("0000")]}, {"GETPIN": [pin("1234")]}])
        wrapper = lay_out_modules(desk.directory, WRAPPER, FAKE_TOKEN)
        driver = Driver(self, [DRIVER, "--wrapper", wrapper])
        driver.send("write|label=second try")
        written = driver.expect(WRITE.pattern)
        self.assertEqual((int(written.group(1), 16), int(written.group(2)), int(written.group(4))), (0, 2, 1))
        first, second = desk.runs()
        self.assertNotIn("SETERROR", keywords(first))
        self.assertEqual(argument(second, "SETERROR"), WRONG)
        self.assertLess(keywords(second).index("SETERROR"), keywords(second).index("GETPIN"))
        self.assertEqual(argument(second, "SETDESC").split("\n")[0],
                         'pin_dialog_driver wants to use the token "Fake Token One".')

    def test_cancel_in_the_window_cancels_the_prompt(self):
        cases = [
            ("cancelled", CANCEL),
            ("cancelled without a source", ["ERR 99 Operation cancelled"]),
            ("fully cancelled", ["ERR 83886278 Fully canceled <Pinentry>"]),
        ]
        for name, answer in cases:
            with self.subTest(name):
                desk = Desk(self, [{"GETPIN": [answer]}])
                driver = self.driver(desk)
                self.assert_cancelled(driver.prompt(command()))
                self.assertEqual(keywords(desk.runs()[0])[-2:], ["GETPIN", "BYE"])

    def test_pin_the_dialog_refuses_is_asked_again_in_the_same_window(self):
        cases = [
            # fields, the refused answer, the error line shown, the next answer, the PIN taken
            ({"buffer": 8}, pin("123456789"), "This PIN is too long: at most 8 characters can be passed on.",
             pin("12345678"), b"12345678"),
            ({"buffer": 512}, pin("7" * 300), "This PIN is too long: at most 256 characters can be passed on.",
             pin("7" * 256), b"7" * 256),
            ({"min": 4}, ["OK"], "Type the PIN, or choose Cancel.", pin("4321"), b"4321"),
            ({"buffer": 8}, ["D 1234", "D 56789", "OK"], "This PIN is too long: at most 8 characters can be passed on.",
             ["D 12%2534", "OK"], b"12%34"),
        ]
        for fields, refused, refusal, then, taken in cases:
            with self.subTest(fields=fields, refusal=refusal):
                desk = Desk(self, [{"GETPIN": [refused, then]}])
                driver = self.driver(desk)
                self.assert_pin(driver.prompt(command(**fields)), taken)
                [run] = desk.runs()
                self.assertEqual(keywords(run)[-4:], ["GETPIN", "SETERROR", "GETPIN", "BYE"])
                self.assertEqual(argument(run, "SETERROR"), refusal)

        desk = Desk(self, [{"GETPIN": [["OK"]]}])
        self.assert_pin(self.driver(desk).prompt(command(min=0)), b"")

    def test_pinentry_that_breaks_off_leaves_nobody_to_ask_without_a_terminal(self):
        cases = [
            ("dies at once", {"greeting": "die"}),
            ("greets with nonsense", {"greeting": ["HELLO THERE"]}),
            ("refuses the description", {"SETDESC": [["ERR 83886254 Unknown command <Pinentry>"]]}),
            ("dies at the description", {"SETDESC": ["die"]}),
            ("dies at GETPIN", {"GETPIN": ["die"]}),
            ("closes its input", {"SETTITLE": ["close-input"]}),
            ("sends a bad escape", {"GETPIN": [["D 12%Z4", "OK"]]}),
            ("sends a line over the limit", {"GETPIN": [["D " + "1" * 1000, "OK"]]}),
            ("cannot open its window", {"GETPIN": [["S ERROR gtk2.isatty 83918950",
                                                    "ERR 83918950 Inappropriate ioctl for device <Pinentry>"]]}),
        ]
        for name, run in cases:
            with self.subTest(name):
                desk = Desk(self, [run])
                driver = self.driver(desk)
                began = time.monotonic()
                self.assert_unavailable(driver.prompt(command()))
                self.assertLess(time.monotonic() - began, 10.0)
                self.assertEqual(children(driver.process.pid), [], "the pinentry was not reaped")
                self.assertEqual(driver.signals(), {"INT": "default", "HUP": "default", "CHLD": "default",
                                                    "PIPE": "default", "pipe_blocked": "0", "pipe_pending": "0"})
                self.assertEqual(driver.finish(), 0)
                self.assertEqual(len(desk.runs()), 1)

    def test_pinentry_that_cannot_be_started_leaves_nobody_to_ask(self):
        desk = Desk(self, [], pinentry=False)
        path = os.path.join(desk.directory, "pinentry")
        with open(path, "w") as f:
            f.write("#!/nonexistent/interpreter\n")
        os.chmod(path, 0o755)
        driver = self.driver(desk)
        self.assert_unavailable(driver.prompt(command()))
        self.assertEqual(children(driver.process.pid), [])

    def test_pinentry_that_breaks_off_leaves_the_prompt_to_the_terminal(self):
        desk = Desk(self, [{"GETPIN": ["die"]}, {"MESSAGE": ["die"]}])
        session = PtySession([DRIVER, desk.module, command(), "locked|label=Demo token"],
                             env=environment(PIN_DIALOG_DRIVER_REAP_CHILDREN="1"))
        self.addCleanup(session.close)
        heading = session.expect(TERMINAL_PROMPT)
        self.assertIn(b'pin_dialog_driver wants to use the token "Demo token".', session.output[:heading.start()])
        session.send(b"1234\r")
        self.assert_pin(Result(session.expect(RESULT.pattern)), b"1234")
        session.expect(rb'The user PIN of the token "Demo token" is locked\.')
        self.assertEqual(session.finish(), 0)
        first, notice = desk.runs()
        self.assertEqual((first["ended"], notice["ended"]), ("died", "died"))
        # On a terminal the pinentry is told which one, for a pinentry that draws there.
        self.assertRegex(options(first)["ttyname"], r"^/dev/pts/\d+$")
        self.assertEqual(options(first)["ttytype"], "xterm-scripted")

    def test_lock_notice_is_a_message_naming_the_token(self):
        desk = Desk(self, [{}])
        driver = self.driver(desk)
        driver.send("locked|label=50% \x1b[2J")
        driver.expect(rb"notified")
        [run] = desk.runs()
        self.assertEqual(keywords(run), ["OPTION", "SETTITLE", "SETDESC", "MESSAGE", "BYE"])
        self.assertEqual(argument(run, "SETTITLE"), "Token locked")
        self.assertEqual(argument(run, "SETDESC"), 'The user PIN of the token "50% ?[2J" is locked. '
                                                   "No one can log in to it until the PIN is unlocked.")

    def test_pinentry_gets_its_pipes_and_nothing_else_of_the_process(self):
        desk = Desk(self, [{"GETPIN": [pin("1234")]}])
        # A descriptor the application left inheritable, and one of ours would be the pipes.
        inheritable = os.open(desk.module, os.O_RDONLY)
        self.addCleanup(os.close, inheritable)
        driver = self.driver(desk, pass_fds=[inheritable])
        self.assert_pin(driver.prompt(command()), b"1234")
        [run] = desk.runs()
        fds = run["fds"]
        self.assertEqual(sorted(fds), ["0", "1", "2"], fds)
        self.assertRegex(fds["0"], r"^pipe:")
        self.assertRegex(fds["1"], r"^pipe:")
        self.assertNotEqual(fds["0"], fds["1"])
        self.assertEqual(fds["2"], "/dev/null")
        # The dialog keeps one end of each pipe, closed on exec in any other child of the application.
        ends = run["parent_pipe_fds"]
        self.assertEqual(len(ends), 2, ends)
        for fd, flags in ends.items():
            self.assertTrue(int(flags, 8) & O_CLOEXEC, "descriptor %s without O_CLOEXEC: %s" % (fd, flags))

    def test_child_is_reaped_whatever_the_application_does_with_sigchld(self):
        cases = [
            ("default", {}, "default"),
            ("ignored", {"PIN_DIALOG_DRIVER_IGNORE": "CHLD"}, "ignore"),
            ("reaped by the application", {"PIN_DIALOG_DRIVER_REAP_CHILDREN": "1"}, "handler"),
        ]
        for name, env, disposition in cases:
            with self.subTest(name):
                desk = Desk(self, [{"GETPIN": [pin("1234")]}])
                driver = self.driver(desk, env=environment(**env))
                for _ in range(3):
                    self.assert_pin(driver.prompt(command()), b"1234")
                    self.assertEqual(children(driver.process.pid), [])
                self.assertEqual(driver.signals()["CHLD"], disposition)
                self.assertEqual([run["ended"] for run in desk.runs()], ["bye"] * 3)

    def test_prompts_from_several_threads_take_turns(self):
        desk = Desk(self, [{"GETPIN": [pin("1234")]}])
        driver = self.driver(desk)
        driver.send(command(threads=4))
        for _ in range(4):
            self.assert_pin(Result(driver.expect(RESULT.pattern)), b"1234")
        runs = desk.runs()
        self.assertEqual(len(runs), 4)
        self.assertEqual([run["overlapped"] for run in runs], [False] * 4)

    def test_pinentry_on_path_or_in_the_working_directory_is_never_run(self):
        desk = Desk(self, [], pinentry=False)
        planted = tempfile.mkdtemp(prefix="pin-dialog-planted-")
        self.addCleanup(shutil.rmtree, planted, True)
        plant_scripted_pinentry(planted, [{"GETPIN": [pin("6666")]}])
        env = environment(PATH=planted + os.pathsep + os.environ.get("PATH", ""))
        driver = self.driver(desk, env=env, cwd=planted)
        result = driver.prompt(command())
        self.assertNotEqual(result.pin, b"6666")
        self.assertEqual(read_runs(planted), [], "a pinentry from PATH or the working directory ran")
        # Loaded by a relative path from there, the module still looks only in its own directory and /usr/bin.
        relative = Driver(self, [DRIVER, os.path.relpath(desk.module, planted)], env=env, cwd=planted)
        relative.prompt(command())
        self.assertEqual(read_runs(planted), [])


def main():
    global DRIVER, MODULE, WRAPPER, FAKE_TOKEN, SCRIPTED
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--wrapper", required=True)
    parser.add_argument("--fake-token", required=True)
    parser.add_argument("--scripted-pinentry", required=True)
    args, rest = parser.parse_known_args()
    DRIVER, MODULE, WRAPPER, FAKE_TOKEN, SCRIPTED = (os.path.abspath(path) for path in (
        args.driver, args.module, args.wrapper, args.fake_token, args.scripted_pinentry))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
