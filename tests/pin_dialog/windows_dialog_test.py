"""The Windows PIN dialog (veldlkn1.dll) under Wine on a virtual X display.

usage: windows_dialog_test.py --driver PIN_DIALOG_DRIVER_EXE --module VELDLKN1_DLL --prefix WINEPREFIX
                              --wrapper VELPKKNW_DLL --fake-token FAKE_VELPKKN1_DLL --objdump OBJDUMP
                              --machine i386|amd64 [--screenshots DIR]

The prefix is 32- or 64-bit after --machine, the machine type that every program and module given must carry.

The cases of the dialog module alone share one driver process, and so do the cases through the wrapper
(over the fake token module): a driver reads its commands from standard input and reports each dialog it
sees (texts, focus, X window) on standard output, so that Wine starts once for each. The Wine prefix is this test's
own, with its own display: Wine gives every process of a prefix the display driver of its first one.

Nothing here depends on timing. PINs are typed by the driver itself, into the PIN field of the active prompt
once it has the focus, and the driver confirms what arrived; so characters that the X keyboard map lacks
(é, Ω) need no key mapping. Keys that go through X (Enter, Escape, Tab, Alt+F4, and one PIN) go to the
dialog's X window once Wine reports the dialog active and X has given that window the focus. Every step
waits for what it needs, up to a deadline far beyond what a loaded machine takes. Each driver first shows a
probe window that the test finds on its display: a Wine process without a display driver can show no window
at all. That is said as such, with whether the X server still runs, and Wine started again, all before any
prompt; so a failed prompt is the dialog's own.
"""

import argparse
import contextlib
import fcntl
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from modules import lay_out_modules  # noqa: E402
from xvfb import start_display  # noqa: E402
from driver_output import (CANCELLED, FAILED, FEW, FINAL, RESULT, WARNING_CASES, WRONG, Result,  # noqa: E402
                           ResultAssertions, command)

ARGS = None
ENV = None
XVFB = None  # the display server
DRIVERS = {}  # kind -> the running DriverProcess; replaced when a failed case leaves it out of step
WRAPPER_DIRECTORY = None  # where this run put the wrapper and its modules

# Control ids of the dialog (pin_dialog/windows_dialog.cpp) and of the system's message box.
INTRO, LABEL, LENGTH, WARNING_ICON, WARNING, PIN_FIELD, REFUSAL, KEY = 100, 101, 102, 103, 104, 106, 107, 108
MESSAGE_TEXT = 65535
ES_PASSWORD = 0x0020

MACHINES = {"i386": (0x014C, "win32"), "amd64": (0x8664, "win64")}  # PE machine type, Wine prefix architecture
WAIT = 60.0  # for any answer of the driver or of X; a dialog under Wine answers in well under a second
DISPLAY_WAIT = 240.0  # for a new driver process to get a display driver while the prefix's desktop comes up
ASKER = "pin_dialog_driver.exe wants to use the token"
SIGNER = "pin_dialog_driver.exe wants to sign with the key"
DECRYPTER = "pin_dialog_driver.exe wants to decrypt with the key"
SHOWN_NAME_BYTES = 99  # of a key's name, in the process code page
UNAVAILABLE = 0x80003003


class Dialog:
    def __init__(self, header, texts, styles):
        fields = dict(re.findall(r"(\w+)=(\S*)", header))
        self.title = re.match(r"shown title=(.*?) focus=", header).group(1)
        self.focus = int(fields["focus"])
        self.active = fields["active"] == "1"
        self.topmost = fields["topmost"] == "1"
        self.xid = fields["xid"]
        self.texts = texts  # control id -> text
        self.styles = styles  # control id -> window style


class DriverProcess:
    """The driver under Wine, with a thread that queues its output lines."""

    def __init__(self, argv):
        # Wine's own errors come on standard error, kept apart from the driver's lines for the failure reports.
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=dict(ENV, WINEDEBUG="-all,err+all"))
        self.lines = queue.Queue()
        self.backlog = []  # lines that came while a reply was awaited, for the waits that follow
        self.log = []
        self.errors = []
        self.lost = False  # set when a failed case could not close its window
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=self._pump_errors, daemon=True).start()
        self.station = None  # "station ..." when the driver moved to a window station of its own
        line = self.next_line(120)
        if line.startswith("station "):
            self.station = dict(re.findall(r"(\w+)=(\d)", line))
            line = self.next_line()
        self.codepage = int(re.search(r"acp=(\d+)", line).group(1))

    def probe_refusal(self):
        """Reads the driver's probe window and looks for it on the display; closes it. None when it is there,
        else what went wrong."""
        match = re.match(r"probe created=(\d) xid=(0x[0-9a-f]+) error=(\d+)$", self.next_line(120))
        if match is None:
            raise self.out_of_step("expected the probe window, got: %s" % self.log[-1])
        if match.group(1) != "1":
            return "no window could be made, error %s" % match.group(3)
        if int(match.group(2), 16) == 0:
            return "the window has no X window"
        deadline = time.monotonic() + WAIT
        while subprocess.run(["xdotool", "getwindowgeometry", match.group(2)], env=ENV, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=WAIT).returncode != 0:
            if time.monotonic() > deadline:
                return "X window %s never came up on %s" % (match.group(2), ENV["DISPLAY"])
            time.sleep(0.1)
        self.ask("probed", "probe closed")
        return None

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=WAIT)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()

    def _pump_errors(self):
        for raw in self.process.stderr:
            self.errors.append(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def output(self):
        """The driver's last lines, and Wine's errors if it had any."""
        text = "\n".join(self.log[-40:])
        if self.errors:
            text += "\nWine's errors:\n" + "\n".join(self.errors[-20:])
        return text

    def _pump(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.log.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def next_line(self, timeout=WAIT):
        if self.backlog:
            return self.backlog.pop(0)
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            line = None
        if line is None:
            self.lost = True
            raise AssertionError("the driver %s; its output:\n%s" % (
                "ended" if self.process.poll() is not None else "said nothing for %ss" % timeout, self.output()))
        return line

    def out_of_step(self, message):
        self.lost = True
        return AssertionError(message)

    def send(self, text):
        self.process.stdin.write(text.encode("utf-8") + b"\n")
        self.process.stdin.flush()

    def ask(self, text, reply):
        """Sends a window command and returns its answer, the first line that starts with reply; the lines
        before it stay for the waits that follow."""
        self.send(text)
        waiting = []
        while True:
            try:
                line = self.lines.get(timeout=WAIT)
            except queue.Empty:
                line = None
            if line is None:
                self.backlog += waiting
                self.lost = True
                raise AssertionError("no answer to %r; the driver's output:\n%s" % (text, self.output()))
            if line.startswith(reply):
                self.backlog += waiting
                return line
            waiting.append(line)

    def wait_dialog(self):
        line = self.next_line()
        while line.startswith("update "):  # late news of the window before
            line = self.next_line()
        if not line.startswith("shown "):
            raise self.out_of_step("expected a dialog, got: %s" % line)
        texts, styles = {}, {}
        while True:
            item = self.next_line()
            if item == "end":
                return Dialog(line, texts, styles)
            match = re.match(r"text id=(-?\d+) class=\S+ style=0x([0-9a-f]+) visible=\d (.*)$", item)
            if match:
                texts[int(match.group(1))] = match.group(3)
                styles[int(match.group(1))] = int(match.group(2), 16)

    def wait_update(self, control):
        while True:
            line = self.next_line()
            match = re.match(r"update id=(\d+) (.*)$", line)
            if match and int(match.group(1)) == control:
                return match.group(2)
            if line.startswith(("result", "shown", "notified")):
                raise self.out_of_step("expected a change of control %d, got: %s" % (control, line))

    def wait_result(self):
        while True:
            line = self.next_line()
            match = RESULT.match(line.encode())
            if match:
                return Result(match)
            if line.startswith("shown "):
                raise self.out_of_step("a window opened where none was expected: %s" % line)
            if line.startswith("update id=%d " % REFUSAL) and line != "update id=%d " % REFUSAL:
                # The dialog is still open: the case's clean-up closes it.
                raise AssertionError("the dialog refused the PIN and stays open: %s" % line)

    def wait_notified(self):
        while True:
            line = self.next_line()
            if line == "notified":
                return
            if line.startswith(("result", "shown")):
                raise self.out_of_step("expected the end of the notice, got: %s" % line)


def xdotool(*args):
    subprocess.run(["xdotool"] + list(args), env=ENV, check=True, timeout=WAIT)


def focus_x_window(process):
    """Gives the X focus to the open dialog's X window, as a click on it would, and waits until Wine has made
    the dialog the active and the foreground window, where keys typed on the display go; returns the X window.
    A window that X does not know (yet, or any more) is asked for again, until the deadline."""
    deadline = time.monotonic() + WAIT
    while True:
        where = process.ask("where", "window ")
        match = re.match(r"window xid=(0x[0-9a-f]+) ", where)
        if match is None:
            raise process.out_of_step("no open dialog to type into: %s" % where)
        xid = match.group(1)
        try:
            run = subprocess.run(["xdotool", "windowfocus", "--sync", xid], env=ENV, capture_output=True, text=True,
                                 timeout=WAIT)
            why = run.stderr.strip() if run.returncode != 0 else None
        except subprocess.TimeoutExpired:
            why = "no focus after %ss" % WAIT
        if why is None:
            focus = process.ask("focus", "window ")
            if focus.startswith("window xid=%s " % xid):
                return xid
            why = "Wine: %s, after %s" % (focus, where)
        if time.monotonic() > deadline:
            raise AssertionError("the dialog never got the focus of the display: %s" % why)


def press(process, *keys):
    """Keys through X, into the focused dialog."""
    focus_x_window(process)
    xdotool("key", "--delay", "50", *keys)


def type_pin(process, text):
    """The driver types the text into the PIN field of the active prompt and confirms that it arrived."""
    reply = process.ask("type|hex=" + text.encode("utf-8").hex(), "typed ")
    if not reply.startswith("typed length="):
        raise AssertionError("the PIN did not reach the dialog: %s" % reply)


def type_through_x(process, text):
    """Types ASCII text through X, as a keyboard does, and waits until the PIN field holds all of it."""
    focus_x_window(process)
    xdotool("type", "--delay", "15", text)
    reply = process.ask("field|length=%d" % len(text), "field ")
    if reply != "field length=%d" % len(text):
        raise AssertionError("typed %d characters through X; the PIN field: %s" % (len(text), reply))


def cut_at_whole_characters(text, codec, size):
    """The longest start of text whose encoding takes at most size bytes."""
    shown = ""
    for character in text:
        if len((shown + character).encode(codec)) > size:
            break
        shown += character
    return shown


def pe_machine(path):
    """The machine type in a PE file's header, behind the "PE\\0\\0" signature that the DOS header points to."""
    with open(path, "rb") as image:
        header = image.read(4096)
    offset = int.from_bytes(header[0x3C:0x40], "little")
    if header[:2] != b"MZ" or header[offset:offset + 4] != b"PE\0\0":
        return None
    return int.from_bytes(header[offset + 4:offset + 6], "little")


def take_screenshot(process, name):
    """A picture of the active dialog once it is painted: the driver paints it, and the pixels reach X when Wine
    next flushes the window, so the picture is taken when two in a row agree (a caret blinks in a prompt)."""
    if not ARGS.screenshots:
        return
    os.makedirs(ARGS.screenshots, exist_ok=True)
    xid = focus_x_window(process)
    process.ask("paint", "painted")
    deadline = time.monotonic() + WAIT
    previous = None
    while True:
        pixels = subprocess.run(["import", "-window", xid, "ppm:-"], env=ENV, capture_output=True, check=True,
                                timeout=WAIT).stdout
        if pixels == previous or time.monotonic() > deadline:
            break
        previous = pixels
    subprocess.run(["convert", "ppm:-", os.path.join(ARGS.screenshots, name)], input=pixels, check=True,
                   timeout=WAIT)


def driver(kind):
    """The running driver of this kind ("module": the dialog module alone, "wrapper": through the wrapper;
    "hidden-module", "hidden-wrapper": the same on a window station nobody sees), started afresh when an
    earlier case left the last one out of step."""
    current = DRIVERS.get(kind)
    if current is not None and not current.lost and current.process.poll() is None:
        return current
    if current is not None:
        current.stop()
    hidden = kind.startswith("hidden-")
    argv = ["wine", ARGS.driver, "--hidden-station" if hidden else "--probe"]
    if kind.endswith("module"):
        argv += [ARGS.module]
    else:
        argv += ["--wrapper", prepare_wrapper_directory()]
    DRIVERS[kind] = start_driver(argv, probe=not hidden)
    return DRIVERS[kind]


def start_wine_server():
    """One server, and with it one desktop, for all the drivers of the run, however long none runs."""
    subprocess.run(["wineserver", "-p"], env=ENV, timeout=120)


def display_state():
    if XVFB.poll() is None:
        return "running"
    with open(os.path.abspath(ARGS.prefix) + ".xvfb.log", errors="replace") as log:
        return "ended with status %s, saying: %s" % (XVFB.returncode, " / ".join(log.read().splitlines()[-6:]))


def start_driver(argv, probe):
    """Starts a driver; one that shows windows is started again while its probe window does not come up. That
    is Wine's display, not the dialog: no prompt has run yet, so a new start tells nothing less. A desktop
    that came up without its display driver keeps it from every later process of the prefix, so the prefix's
    server and desktop start again too (the drivers of the other kinds with them, started afresh when next
    needed)."""
    deadline = time.monotonic() + DISPLAY_WAIT
    tries = 0
    while True:
        tries += 1
        process = DriverProcess(argv)
        refusal = process.probe_refusal() if probe else None
        if refusal is None:
            if tries > 1:
                print("the driver could show windows at its start number %d" % tries, flush=True)
            return process
        process.stop()
        if XVFB.poll() is not None:
            raise AssertionError("the X server of the test is gone: %s" % display_state())
        print("Wine started the driver without a display driver (%s; X server %s); starting Wine again\n%s" % (
            refusal, display_state(), "\n".join(process.errors[-10:])), flush=True)
        for other in list(DRIVERS.values()):
            other.stop()
        DRIVERS.clear()
        subprocess.run(["wineserver", "-k"], env=ENV, stderr=subprocess.DEVNULL, timeout=120)
        subprocess.run(["wineserver", "-w"], env=ENV, stderr=subprocess.DEVNULL, timeout=120)
        start_wine_server()
        if time.monotonic() > deadline:
            raise AssertionError("in %d starts over %.0fs Wine never gave the driver a display driver (last: %s): the "
                                 "prefix's desktop did not come up, no fault of the dialog" % (tries, DISPLAY_WAIT,
                                                                                             refusal))


def prepare_wrapper_directory():
    """The wrapper with the fake token module and the real dialog module beside it, in a directory of their own."""
    global WRAPPER_DIRECTORY
    directory = os.path.join(os.path.dirname(os.path.abspath(ARGS.prefix)), "through_wrapper")
    if WRAPPER_DIRECTORY == directory:
        return os.path.join(directory, "velpkknw.dll")  # laid out by this run, maybe in use by a driver
    WRAPPER_DIRECTORY = directory
    shutil.rmtree(directory, ignore_errors=True)
    return lay_out_modules(directory, ARGS.wrapper, ARGS.fake_token, ARGS.module)


class DialogCase(ResultAssertions, unittest.TestCase):
    kind = "module"

    @property
    def driver(self):
        return driver(self.kind)

    @contextlib.contextmanager
    def window(self, text, closing_key, wait_closed):
        """Sends a command that opens a window and yields the window; a case that ends with it still open (a
        failure) gets it closed with closing_key, so that the next case, or sub-case, starts clean."""
        self.driver.send(text)
        dialog = self.driver.wait_dialog()
        self.open_dialog = dialog
        try:
            yield dialog
        finally:
            if self.open_dialog is dialog:
                self.open_dialog = None
                try:
                    press(self.driver, closing_key)
                    wait_closed(self.driver)
                except Exception:
                    self.driver.lost = True

    def finish(self, wait=DriverProcess.wait_result):
        """Waits for the end of the open window's command."""
        outcome = wait(self.driver)
        self.open_dialog = None
        return outcome


class WindowsDialogTest(DialogCase):
    @contextlib.contextmanager
    def prompt(self, **fields):
        with self.window(command(**fields), "Escape", DriverProcess.wait_result) as dialog:
            yield dialog

    def test_typed_pin_is_accepted_with_enter(self):
        with self.prompt(min=4, max=8) as dialog:
            self.assertEqual(dialog.title, "PIN required")
            self.assertEqual(dialog.texts[INTRO], ASKER)
            self.assertEqual(dialog.texts[LABEL], "Demo token")
            self.assertEqual(dialog.texts[LENGTH], "The PIN has 4 to 8 characters.")
            self.assertNotIn(WARNING, dialog.texts, "a warning on a first attempt with tries to spare")
            self.assertEqual(dialog.focus, PIN_FIELD, "the focus is not in the PIN field")
            self.assertTrue(dialog.styles[PIN_FIELD] & ES_PASSWORD, "the PIN field does not mask its input")
            self.assertTrue(dialog.active, "the dialog is not the active window")
            self.assertTrue(dialog.topmost, "with no window of its own to stay in front of, it must stay on top")
            type_through_x(self.driver, "1234")  # the keyboard's own way, once
            press(self.driver, "Return")
            self.assert_pin(self.finish(), b"1234")

    def test_cancel_escape_and_closing_the_window_cancel(self):
        cases = [
            ("Escape", ["Escape"]),
            ("Cancel button", ["Tab", "Tab", "space"]),  # PIN field, OK, Cancel
            ("close box", ["alt+F4"]),
        ]
        for name, keys in cases:
            with self.subTest(name), self.prompt() as dialog:
                type_pin(self.driver, "5678")
                press(self.driver, *keys)
                self.assert_cancelled(self.finish())

    def test_warnings_follow_the_flags(self):
        for count_low, final_try, retry, shown in WARNING_CASES:
            with self.subTest(count_low=count_low, final=final_try, retry=retry), \
                    self.prompt(count_low=count_low, final=final_try, retry=retry) as dialog:
                if not shown:
                    self.assertNotIn(WARNING, dialog.texts)
                    self.assertNotIn(WARNING_ICON, dialog.texts)
                else:
                    self.assertIn(WARNING_ICON, dialog.texts)
                    self.assertEqual(dialog.texts[WARNING].split("  "), shown)
                if (count_low, final_try, retry) == (1, 1, 1):
                    type_pin(self.driver, "12")
                    take_screenshot(self.driver, "pin_dialog.png")
                press(self.driver, "Escape")
                self.assert_cancelled(self.finish())

    def test_length_range_is_what_the_dialog_takes_and_such_a_pin_is_taken_whole(self):
        cases = [
            # the token's maximum, the offered buffer: the range shown, and the longest PIN then taken
            (8, 32, "The PIN has 4 to 8 characters.", 8),
            (255, 32, "The PIN has 4 to 32 characters.", 32),
            (300, 256, "The PIN has 4 to 256 characters.", 256),
            (0, 40, "The PIN has 4 to 40 characters.", 40),  # the token names no maximum
        ]
        for maximum, buffer, shown, longest in cases:
            with self.subTest(max=maximum, buffer=buffer), self.prompt(min=4, max=maximum, buffer=buffer) as dialog:
                self.assertEqual(dialog.texts[LENGTH], shown)
                pin = ("1234567890" * 26)[:longest]
                type_pin(self.driver, pin)
                press(self.driver, "Return")
                self.assert_pin(self.finish(), pin.encode())

    def test_label_with_control_characters_is_shown_without_them(self):
        label = b"Demo\x1b[2J\x07to\x7fken\x1b]0;x\x01"
        with self.prompt(label="", labelhex=label.hex()) as dialog:
            self.assertEqual(dialog.texts[LABEL], "Demo?[2J?to?ken?]0;x?")
            press(self.driver, "Escape")
            self.assert_cancelled(self.finish())
        with self.window(command("locked", label="", labelhex=label.hex()), "Return",
                         DriverProcess.wait_notified) as notice:
            self.assertIn('token "Demo?[2J?to?ken?]0;x?" is locked.', notice.texts[MESSAGE_TEXT])
            press(self.driver, "Return")
            self.finish(DriverProcess.wait_notified)

    def test_pin_longer_than_the_buffer_is_refused_never_cut(self):
        with self.prompt(buffer=8) as dialog:
            type_pin(self.driver, "123456789")
            press(self.driver, "Return")
            self.assertEqual(self.driver.wait_update(REFUSAL),
                             "This PIN is too long: at most 8 characters can be passed on.")
            type_pin(self.driver, "12345678")  # the refused PIN is selected: typing replaces it
            press(self.driver, "Return")
            self.assert_pin(self.finish(), b"12345678")

    def test_pin_beyond_the_reading_limit_is_refused_even_with_room(self):
        with self.prompt(buffer=512) as dialog:
            type_pin(self.driver, "7" * 257)
            press(self.driver, "Return")
            self.assertEqual(self.driver.wait_update(REFUSAL),
                             "This PIN is too long: at most 256 characters can be passed on.")
            press(self.driver, "Escape")
            self.assert_cancelled(self.finish())

    def test_empty_pin_is_refused_and_the_dialog_stays(self):
        with self.prompt(min=4) as dialog:
            press(self.driver, "Return")
            self.assertEqual(self.driver.wait_update(REFUSAL), "Type the PIN, or choose Cancel.")
            type_pin(self.driver, "4321")
            press(self.driver, "Return")
            self.assert_pin(self.finish(), b"4321")

    def test_label_is_shown_through_the_process_code_page(self):
        codec = "cp%d" % self.driver.codepage
        label = "  Caf\u00e9 \u00b5 token"
        try:
            encoded = label.encode(codec)
        except (LookupError, UnicodeEncodeError):
            self.fail("the test has no label for code page %d" % self.driver.codepage)
        cases = [(encoded, label), (b"", "(token without a label)")]
        for raw, shown in cases:
            with self.subTest(shown=shown), self.prompt(label="", labelhex=raw.hex()) as dialog:
                self.assertEqual(dialog.texts[LABEL], shown)
                press(self.driver, "Escape")
                self.assert_cancelled(self.finish())

    def test_pin_goes_back_in_the_process_code_page_or_is_refused(self):
        codec = "cp%d" % self.driver.codepage
        for typed in ("\u00e9123", "1\u00e923", "12\u03a9"):
            try:
                expected = typed.encode(codec)
            except (LookupError, UnicodeEncodeError):
                expected = None
            with self.subTest(typed=typed), self.prompt() as dialog:
                type_pin(self.driver, typed)
                press(self.driver, "Return")
                if expected is None:
                    self.assertEqual(self.driver.wait_update(REFUSAL),
                                     "The PIN holds characters that cannot be passed to the token.")
                    press(self.driver, "Escape")
                    self.assert_cancelled(self.finish())
                else:
                    self.assert_pin(self.finish(), expected)

    def test_key_prompt_names_the_operation_the_key_and_the_token(self):
        codec = "cp%d" % self.driver.codepage
        long_key = "ab" + "\u00e9" * 150
        try:
            encoded = long_key.encode(codec)
        except (LookupError, UnicodeEncodeError):
            self.fail("the test has no key name for code page %d" % self.driver.codepage)
        cases = [
            # fields, the first line, the key's line
            ({"purpose": "sign", "key": "Signing key"}, SIGNER, "Signing key"),
            ({"purpose": "decrypt", "key": "Mail key", "count_low": 1}, DECRYPTER, "Mail key"),
            ({"purpose": "sign", "keyhex": b"Key\x1b[2J\x07\x7f\x01".hex()}, SIGNER, "Key?[2J???"),
            ({"purpose": "sign", "keyhex": encoded.hex()}, SIGNER,
             cut_at_whole_characters(long_key, codec, SHOWN_NAME_BYTES)),
            ({"purpose": "decrypt"}, DECRYPTER, "(key without a label)"),
        ]
        for fields, intro, key in cases:
            with self.subTest(fields=fields), self.prompt(**fields) as dialog:
                self.assertEqual(dialog.title, "PIN required")
                self.assertEqual(dialog.texts[INTRO], intro)
                self.assertEqual(dialog.texts[KEY], key)
                self.assertEqual(dialog.texts[LABEL], 'on the token "Demo token"')
                self.assertEqual(dialog.texts[LENGTH], "The PIN has 4 to 8 characters.")
                self.assertEqual(dialog.texts.get(WARNING), FEW if fields.get("count_low") else None)
                self.assertEqual(dialog.focus, PIN_FIELD)
                type_pin(self.driver, "1234")
                if fields.get("key") == "Signing key":
                    take_screenshot(self.driver, "pin_dialog_sign.png")
                press(self.driver, "Return")
                self.assert_pin(self.finish(), b"1234")

    def test_key_name_is_cut_at_a_whole_character_of_a_double_byte_code_page(self):
        # The application has set the C runtime's code page to Shift-JIS, whose characters take two bytes.
        self.driver.send("mbcp|n=932")
        self.assertEqual(self.driver.next_line(), "mbcp set=1 now=932")
        self.addCleanup(lambda: (self.driver.send("mbcp|n=-3"), self.driver.next_line()))
        key = "ab" + "\u65e5" * 60  # 122 bytes: the 99 shown would end in the middle of a character
        with self.prompt(purpose="sign", keyhex=key.encode("cp932").hex()) as dialog:
            self.assertEqual(dialog.texts[KEY], "ab" + "\u65e5" * 48)
            self.assertEqual(dialog.texts[LABEL], 'on the token "Demo token"')
            press(self.driver, "Escape")
            self.assert_cancelled(self.finish())

    def test_login_purpose_and_an_unknown_one_read_as_the_plain_prompt(self):
        for purpose in ("login", "9"):
            with self.subTest(purpose=purpose), self.prompt(purpose=purpose, key="Signing key") as dialog:
                self.assertEqual(dialog.texts[INTRO], ASKER)
                self.assertEqual(dialog.texts[LABEL], "Demo token")
                self.assertNotIn(KEY, dialog.texts)
                press(self.driver, "Escape")
                self.assert_cancelled(self.finish())

    def test_module_exports_both_tables(self):
        self.driver.send("entries")
        self.assertEqual(self.driver.next_line(), "entries plain=1 purpose=1")

    def test_module_carries_its_own_version_resource(self):
        self.driver.send("version")
        line = self.driver.next_line()
        self.assertEqual(line, "version file=1.0.0.0 original=veldlkn1.dll")

    def test_module_imports_only_system_libraries_and_msvcrt(self):
        dump = subprocess.run([ARGS.objdump, "-p", ARGS.module], capture_output=True, text=True, check=True).stdout
        imports = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
        self.assertTrue(imports, "no import table found")
        self.assertLessEqual(imports, {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll"})
        exports = re.findall(r"\]\s+(\w+)$", dump, re.M)
        self.assertIn("DLG_GetFunctionList", exports)
        self.assertIn("DLG_GetPurposeFunctionList", exports)

    def test_every_image_is_built_for_the_machine_under_test(self):
        machine = MACHINES[ARGS.machine][0]
        for path in (ARGS.module, ARGS.driver, ARGS.wrapper, ARGS.fake_token):
            with self.subTest(os.path.basename(path)):
                self.assertEqual(pe_machine(path), machine)

    def test_unusable_request_fails_without_a_window(self):
        self.driver.send(command(buffer=0))
        self.assertEqual(self.driver.wait_result().status, FAILED)

    def test_lock_notice_names_the_token(self):
        with self.window(command("locked", label="Demo token"), "Return", DriverProcess.wait_notified) as notice:
            self.assertEqual(notice.title, "Token locked")
            self.assertIn('The user PIN of the token "Demo token" is locked.', notice.texts[MESSAGE_TEXT])
            self.assertTrue(notice.active)
            take_screenshot(self.driver, "pin_locked.png")
            press(self.driver, "Return")
            self.finish(DriverProcess.wait_notified)


WRITE = re.compile(r"(?:write|login) rv=0x([0-9a-f]{8}) logins=(\d+) pin=([0-9a-f]*) created=(\d+)$")
CKR_OK, CKR_ARGUMENTS_BAD, CKR_FUNCTION_CANCELED, CKR_PIN_LOCKED = 0x00, 0x07, 0x50, 0xA4
CKR_USER_NOT_LOGGED_IN = 0x101


class Written:
    def __init__(self, match):
        self.rv = int(match.group(1), 16)
        self.logins = int(match.group(2))
        self.pin = bytes.fromhex(match.group(3))
        self.created = int(match.group(4))


def wait_written(process):
    while True:
        line = process.next_line()
        match = WRITE.match(line)
        if match:
            return Written(match)
        if line.startswith(("shown", "result")):
            raise process.out_of_step("expected the end of the write, got: %s" % line)


class ThroughWrapperTest(DialogCase):
    """velpkknw.dll loads the real dialog beside it and asks it for the PIN, over the fake token module
    (user PIN 1234, label "Fake Token One", three tries)."""

    kind = "wrapper"

    def set_tries(self, count):
        self.driver.send("tries|n=%d" % count)

    def test_wrong_then_right_pin_writes_the_object(self):
        self.set_tries(3)
        with self.window("write|label=first", "Escape", wait_written) as first:
            self.assertEqual(first.texts[INTRO], ASKER)
            self.assertEqual(first.texts[LABEL], "Fake Token One")
            self.assertEqual(first.texts[LENGTH], "The PIN has 4 to 16 characters.")
            self.assertNotIn(WARNING, first.texts)
            type_pin(self.driver, "9999")
            press(self.driver, "Return")
            second = self.driver.wait_dialog()
            self.open_dialog = second
            self.assertEqual(second.texts[WARNING].split("  "), [WRONG, FEW])
            type_pin(self.driver, "1234")
            press(self.driver, "Return")
            written = self.finish(wait_written)
        self.assertEqual(written.rv, CKR_OK)
        self.assertEqual((written.logins, written.pin), (2, b"1234"))
        self.assertEqual(written.created, 1)

    def test_cancel_writes_nothing(self):
        self.set_tries(3)
        with self.window("write|label=cancelled", "Escape", wait_written) as dialog:
            type_pin(self.driver, "1234")
            press(self.driver, "Escape")
            written = self.finish(wait_written)
        self.assertEqual((written.rv, written.logins, written.created), (CKR_FUNCTION_CANCELED, 0, 0))

    def test_wrong_pin_on_the_final_try_locks_and_the_notice_names_the_token(self):
        self.set_tries(1)
        self.addCleanup(self.set_tries, 3)
        with self.window("write|label=locked", "Escape", wait_written) as dialog:
            self.assertEqual(dialog.texts[WARNING], FINAL)
            type_pin(self.driver, "0000")
            press(self.driver, "Return")
            notice = self.driver.wait_dialog()
            self.open_dialog = notice
            self.assertEqual(notice.title, "Token locked")
            self.assertIn('The user PIN of the token "Fake Token One" is locked.', notice.texts[MESSAGE_TEXT])
            press(self.driver, "Return")
            written = self.finish(wait_written)
        self.assertEqual((written.rv, written.logins, written.created), (CKR_PIN_LOCKED, 1, 0))


class HiddenStationTest(DialogCase):
    """A process on a window station made without WSF_VISIBLE, as a service runs: a modal dialog there would
    never be seen and would wait for ever. The prompt says at once that it cannot be shown."""

    kind = "hidden-module"

    def test_the_driver_really_runs_where_nobody_sees(self):
        self.assertEqual(self.driver.station, {"visible_before": "1", "visible_now": "0"})

    def test_prompt_answers_unavailable_at_once_without_a_window(self):
        began = time.monotonic()
        self.driver.send(command())
        result = self.driver.wait_result()  # a window or a wait past WAIT fails the case
        self.assertEqual(result.status, UNAVAILABLE)
        self.assertEqual((result.written, result.guard), (0, "intact"))
        self.assertLess(time.monotonic() - began, 5.0)

    def test_lock_notice_returns_without_a_window(self):
        self.driver.send(command("locked"))
        self.driver.wait_notified()


class HiddenStationThroughWrapperTest(DialogCase):
    """The wrapper over the fake token with the real dialog, on a window station nobody sees: the calls go
    on as without a PIN dialog module, and the token gives its own verdict."""

    kind = "hidden-wrapper"

    def test_public_write_is_written_private_write_gets_the_tokens_verdict(self):
        cases = [
            ("write|label=public|private=0", CKR_OK, 0, 1),
            ("write|label=private", CKR_USER_NOT_LOGGED_IN, 0, 0),
            ("login", CKR_ARGUMENTS_BAD, 1, 0),  # C_Login(NULL_PTR, 0) goes to the token as given
        ]
        for text, rv, logins, created in cases:
            with self.subTest(text):
                self.driver.send(text)
                written = wait_written(self.driver)
                self.assertEqual((written.rv, written.logins, written.created), (rv, logins, created))




def prepare_prefix(prefix):
    """Makes the Wine prefix once. There is no window manager on the display, so Wine manages its windows
    itself: it draws their frames, and it does not wait in vain for a manager to withdraw a closed window."""
    stamp = os.path.join(prefix, "pin-dialog-ready")
    if os.path.exists(stamp) and open(stamp).read() == ENV["WINEARCH"]:
        return
    shutil.rmtree(prefix, ignore_errors=True)
    subprocess.run(["wineboot", "-i"], env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240)
    for value in ("Decorated", "Managed"):
        subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", value, "/d", "N", "/f"],
                       env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)
    subprocess.run(["wineserver", "-w"], env=ENV, timeout=120)
    # The caption buttons are drawn with Marlett; Debian ships it apart from Wine (fonts-wine). Only the
    # pictures need it.
    marlett = "/usr/share/wine/fonts/marlett.ttf"
    if os.path.exists(marlett):
        shutil.copy(marlett, os.path.join(prefix, "drive_c", "windows", "Fonts"))
    with open(stamp, "w") as ready:
        ready.write(ENV["WINEARCH"])


def main():
    global ARGS, ENV, XVFB
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--wrapper", required=True)
    parser.add_argument("--fake-token", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--machine", required=True, choices=sorted(MACHINES))
    parser.add_argument("--screenshots")
    ARGS, rest = parser.parse_known_args()

    os.makedirs(os.path.dirname(os.path.abspath(ARGS.prefix)), exist_ok=True)
    # One run at a time per prefix: the run ends by stopping the prefix's Wine server.
    lock = open(os.path.abspath(ARGS.prefix) + ".lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    xvfb, display = start_display(WAIT, os.path.abspath(ARGS.prefix) + ".xvfb.log")
    XVFB = xvfb
    ENV = dict(os.environ, DISPLAY=display, WINEPREFIX=os.path.abspath(ARGS.prefix),
               WINEARCH=MACHINES[ARGS.machine][1],
               WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    try:
        began = time.monotonic()
        prepare_prefix(ENV["WINEPREFIX"])
        start_wine_server()
        print("wine prefix ready after %.1fs" % (time.monotonic() - began), flush=True)
        print("driver under Wine, ANSI code page %d" % driver("module").codepage, flush=True)
        program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
        for process in DRIVERS.values():
            process.stop()
        status = 0 if program.result.wasSuccessful() else 1
    finally:
        subprocess.run(["wineserver", "-k"], env=ENV, stderr=subprocess.DEVNULL)
        xvfb.kill()
        xvfb.wait()
    sys.exit(status)


if __name__ == "__main__":
    main()
