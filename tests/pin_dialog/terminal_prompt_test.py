"""The terminal PIN prompt (veldlkn1.so) driven through a pseudo-terminal.

usage: terminal_prompt_test.py --driver PIN_DIALOG_DRIVER --module VELDLKN1_SO --wrapper VELPKKNW_SO
                               --fake-token FAKE_VELPKKN1_SO
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from modules import lay_out_modules  # noqa: E402
from pty_session import PtySession  # noqa: E402

from driver_output import (CANCELLED, RESULT, WARNING_CASES, WARNINGS, Result, ResultAssertions,  # noqa: E402
                           command)

DRIVER = MODULE = WRAPPER = FAKE_TOKEN = None
# Under ThreadSanitizer a signal may be swallowed whole: now and then, on a loaded machine, Debian 12's
# runtime takes a SIGINT or SIGTERM from the kernel (nothing left pending) and never runs the program's
# handler. An ordinary build never lost one (240 of 240 under the same load), so only there is a signal
# that had no effect within SWALLOWED_AFTER seconds sent again.
THREAD_SANITIZED = False
SWALLOWED_AFTER = 10.0
PROMPT = rb"PIN \(Ctrl-D cancels\): "
UNAVAILABLE = 0x80003003
ASKER = b'pin_dialog_driver wants to use the token "Demo token".'
CONTROLS = [b"\x1b", b"\x07", b"\x7f", b"\x01", b"\xc2\x9b"]


def environment(**changes):
    """The test's environment for the driver: the locale a UTF-8 one in LANG alone, unless changed."""
    env = {key: value for key, value in os.environ.items() if key not in ("LC_ALL", "LC_CTYPE", "LANG")}
    env.update(LANG="C.UTF-8")
    env.update({key: value for key, value in changes.items() if value is not None})
    for key in [key for key, value in changes.items() if value is None]:
        env.pop(key, None)
    return env


class TerminalPromptTest(ResultAssertions, unittest.TestCase):
    def start(self, *commands, stdin=None, env=None):
        session = PtySession([DRIVER, MODULE] + list(commands), stdin=stdin, env=env or environment())
        self.addCleanup(session.close)
        return session

    def result(self, session, start=0):
        return Result(session.expect(RESULT.pattern, start=start))

    def test_typed_pin_comes_back_without_echo_and_echo_returns(self):
        session = self.start(command(min=4, max=8))
        session.expect(PROMPT)
        self.assertFalse(session.echo_is_on(), "echo on while the PIN is typed")
        session.send(b"1234\r")
        self.assert_pin(self.result(session), b"1234")
        self.assertNotIn(b"1234", session.output)
        self.assertTrue(session.echo_is_on(), "echo not restored")
        self.assertEqual(session.finish(), 0)

    def test_heading_names_the_program_the_token_and_the_length_it_takes(self):
        cases = [
            # the range shown runs to the smallest of the token's maximum, the offered buffer and 256
            ({"min": 4, "max": 8}, b"The PIN has 4 to 8 characters."),
            ({"min": 6, "max": 6}, b"The PIN has exactly 6 characters."),
            ({"min": 4, "max": 0}, b"The PIN has 4 to 32 characters."),  # the token names no maximum
            ({"min": 4, "max": 255}, b"The PIN has 4 to 32 characters."),
            ({"min": 4, "max": 255, "buffer": 256}, b"The PIN has 4 to 255 characters."),
            ({"min": 4, "max": 300, "buffer": 256}, b"The PIN has 4 to 256 characters."),
        ]
        for fields, hint in cases:
            with self.subTest(fields=fields):
                session = self.start(command(**fields))
                heading = session.expect(PROMPT)
                text = session.output[:heading.start()]
                self.assertTrue(text.startswith(ASKER + b"\r\nEnter the user PIN to log in.\r\n"), text)
                self.assertIn(hint + b"\r\n", text)
                session.send(b"\x04")
                self.assertEqual(self.result(session).status, CANCELLED)

    def test_pin_as_long_as_the_range_says_is_taken_whole(self):
        for length in (40, 255, 256):
            with self.subTest(length=length):
                session = self.start(command(min=4, max=300, buffer=256))
                session.expect(PROMPT)
                pin = (b"abcdefghij" * 26)[:length]
                session.send(pin + b"\r")
                self.assert_pin(self.result(session), pin)

    def test_control_characters_of_label_and_program_never_reach_the_terminal(self):
        label = b"Demo\x1b[2J\x07to\x7fken\x1b]0;x\x01 \xc2\x9b" + b"2J"
        shown = b'token "Demo?[2J?to?ken?]0;x? ?2J".'
        session = self.start(command(label="", labelhex=label.hex()))
        heading = session.expect(PROMPT)
        text = session.output[:heading.start()]
        self.assertIn(shown, text)
        for control in CONTROLS:
            self.assertNotIn(control, text)
        session.send(b"\x04")
        self.assert_cancelled(self.result(session))

        session = self.start(command("locked", label="", labelhex=label.hex()))
        session.expect(rb"notified")
        self.assertIn(b'The user PIN of the token "Demo?[2J?to?ken?]0;x? ?2J" is locked.', session.output)
        for control in CONTROLS:
            self.assertNotIn(control, session.output)

        # Raw C1 bytes: 0x9B opens a command to a terminal of a single-byte character set, as ESC [ does. Where
        # the locale is UTF-8 they are replaced unless part of a valid character, where it is not, always.
        cases = [
            ({}, b"\x9b2J", b"?2J"),
            ({"LANG": None}, b"\x9b2J", b"?2J"),
            ({"LANG": "C"}, b"\xe9t\xe9 \x85", b"\xe9t\xe9 ?"),
            ({}, b"\xe9t\xe9 \x85", b"\xe9t\xe9 ?"),  # not UTF-8
            ({}, "\u201bquoted\u2019".encode(), "\u201bquoted\u2019".encode()),  # E2 80 9B: a character
            ({"LC_ALL": "de_DE.ISO-8859-1"}, "\u201bquoted\u2019".encode(), b"\xe2??quoted\xe2??"),
            ({"LC_CTYPE": "en_US.utf8", "LANG": "C"}, b"a\xc2\xa0b\xc2\x9b", b"a\xc2\xa0b?"),
        ]
        for changes, raw, shown_raw in cases:
            with self.subTest(env=changes, label=raw):
                session = self.start(command(label="", labelhex=raw.hex()), env=environment(**changes))
                heading = session.expect(PROMPT)
                self.assertIn(b'token "' + shown_raw + b'".', session.output[:heading.start()])
                session.send(b"\x04")
                self.assert_cancelled(self.result(session))
                session = self.start(command("locked", label="", labelhex=raw.hex()), env=environment(**changes))
                session.expect(rb"notified")
                self.assertIn(b'the token "' + shown_raw + b'" is locked', session.output)
                self.assertNotIn(b"\x9b2J", session.output)

        # A program whose file name carries control characters is named without them.
        directory = tempfile.mkdtemp(prefix="pin-dialog-name-")
        self.addCleanup(shutil.rmtree, directory, True)
        program = os.path.join(directory, b"drv\x1b[2J\x07x".decode())
        shutil.copy(DRIVER, program)
        session = PtySession([program, MODULE, command()])
        self.addCleanup(session.close)
        heading = session.expect(PROMPT)
        text = session.output[:heading.start()]
        self.assertTrue(text.startswith(b'drv?[2J?x wants to use the token "Demo token".'), text)
        session.send(b"\x04")
        self.assert_cancelled(self.result(session))

    def test_warnings_follow_the_flags(self):
        warnings = [warning.encode() for warning in WARNINGS]
        for count_low, final_try, retry, shown in WARNING_CASES:
            shown = [warning.encode() for warning in shown]
            with self.subTest(count_low=count_low, final=final_try, retry=retry):
                session = self.start(command(count_low=count_low, final=final_try, retry=retry))
                heading = session.expect(PROMPT)
                text = session.output[:heading.start()]
                for warning in warnings:
                    if warning in shown:
                        self.assertIn(warning, text)
                    else:
                        self.assertNotIn(warning, text)
                if len(shown) == 2:
                    self.assertLess(text.index(shown[0]), text.index(shown[1]))
                session.send(b"\x04")
                self.assertEqual(self.result(session).status, CANCELLED)

    def test_key_prompt_names_the_operation_the_key_and_the_token(self):
        on_token = b'\r\non the token "Demo token".\r\n'
        long_key = "ab" + "\u00e9" * 150  # 302 bytes; the terminal shows 255 of them at most
        cases = [
            # fields, the heading's start
            ({"purpose": "sign", "key": "Signing key"},
             b'pin_dialog_driver wants to sign with the key "Signing key"' + on_token +
             b"Enter the user PIN for this one signature.\r\nThe PIN has 4 to 8 characters.\r\n"),
            ({"purpose": "decrypt", "key": "Mail key"},
             b'pin_dialog_driver wants to decrypt with the key "Mail key"' + on_token +
             b"Enter the user PIN for this one decryption.\r\n"),
            ({"purpose": "sign", "keyhex": b"Key\x1b[2J\x07\x7f\xc2\x9b2J".hex()},
             b'pin_dialog_driver wants to sign with the key "Key?[2J???2J"' + on_token),
            ({"purpose": "sign", "keyhex": long_key.encode().hex()},
             b'pin_dialog_driver wants to sign with the key "ab' + "\u00e9".encode() * 126 + b'"' + on_token),
            ({"purpose": "decrypt"}, b"pin_dialog_driver wants to decrypt with the key (key without a label)" +
             on_token),
            # the login, and a purpose the module does not know, read as through DLG_PromptPin
            ({"purpose": "login", "key": "Signing key"}, ASKER + b"\r\nEnter the user PIN to log in.\r\n"),
            ({"purpose": "9", "key": "Signing key"}, ASKER + b"\r\nEnter the user PIN to log in.\r\n"),
        ]
        for fields, start in cases:
            with self.subTest(fields=fields):
                session = self.start(command(**fields))
                heading = session.expect(PROMPT)
                text = session.output[:heading.start()]
                self.assertTrue(text.startswith(start), text)
                for control in CONTROLS:
                    self.assertNotIn(control, text)
                session.send(b"1234\r")
                self.assert_pin(self.result(session), b"1234")

    def test_module_exports_both_tables(self):
        session = self.start("entries")
        session.expect(rb"entries plain=1 purpose=1")
        self.assertEqual(session.finish(), 0)

    def test_ctrl_d_cancels_with_or_without_typed_characters(self):
        for typed in (b"\x04", b"12\x04"):
            with self.subTest(typed=typed):
                session = self.start(command())
                session.expect(PROMPT)
                session.send(typed)
                self.assert_cancelled(self.result(session))
                self.assertTrue(session.echo_is_on())
                self.assertEqual(session.finish(), 0)

    def refused_and_asked_again(self, fields, typed, refusal, then):
        """Types `typed` at the prompt, waits for the refusal and the next prompt, types `then`; returns the
        prompt's result."""
        session = self.start(command(**fields))
        session.expect(PROMPT)
        session.send(typed)
        told = session.expect(refusal)
        session.expect(PROMPT, start=told.end())
        session.send(then)
        return self.result(session)

    def test_pin_longer_than_the_buffer_is_refused_and_asked_again(self):
        result = self.refused_and_asked_again({"buffer": 8}, b"123456789\r",
                                              rb"This PIN is too long: at most 8 characters can be passed on\.",
                                              b"12345678\r")
        self.assert_pin(result, b"12345678")

    def test_pin_beyond_the_reading_limit_is_refused_even_with_room(self):
        result = self.refused_and_asked_again({"buffer": 512}, b"7" * 300 + b"\r",
                                              rb"at most 256 characters can be passed on\.", b"\x04")
        self.assert_cancelled(result)

    def test_empty_pin_is_asked_again_unless_the_token_allows_it(self):
        result = self.refused_and_asked_again({"min": 4}, b"\r", rb"Type the PIN, or press Ctrl-D to cancel\.",
                                              b"4321\r")
        self.assert_pin(result, b"4321")

        session = self.start(command(min=0))
        session.expect(PROMPT)
        session.send(b"\r")
        self.assert_pin(self.result(session), b"")

    def test_reads_the_terminal_and_never_standard_input(self):
        session = self.start(command(), stdin=subprocess.PIPE)
        session.process.stdin.write(b"9999\n")
        session.process.stdin.flush()
        session.expect(PROMPT)
        session.send(b"1234\r")
        self.assert_pin(self.result(session), b"1234")
        session.process.stdin.close()

    def test_without_a_controlling_terminal_says_nobody_can_answer_at_once(self):
        began = time.monotonic()
        run = subprocess.run([DRIVER, MODULE, command()], stdin=subprocess.DEVNULL, capture_output=True,
                             start_new_session=True, timeout=30)
        elapsed = time.monotonic() - began
        match = RESULT.search(run.stdout)
        self.assertIsNotNone(match, run.stdout + run.stderr)
        result = Result(match)
        self.assertEqual(result.status, UNAVAILABLE)
        self.assertEqual((result.written, result.guard), (0, "intact"))
        self.assertLess(elapsed, 5.0)

    def test_terminating_signal_restores_echo_and_still_ends_the_program(self):
        cases = [
            ("Ctrl-C", lambda session: session.send(b"\x03"), signal.SIGINT),
            ("SIGTERM", lambda session: os.kill(session.process.pid, signal.SIGTERM), signal.SIGTERM),
            ("SIGHUP", lambda session: os.kill(session.process.pid, signal.SIGHUP), signal.SIGHUP),
        ]
        for name, interrupt, number in cases:
            with self.subTest(name):
                session = self.start(command())
                session.expect(PROMPT)
                self.assertFalse(session.echo_is_on())
                interrupt(session)
                for _ in range(3 if THREAD_SANITIZED else 0):
                    try:
                        session.expect_or_end(rb"(?!)", timeout=SWALLOWED_AFTER)  # matches nothing: the end
                        break
                    except AssertionError:
                        interrupt(session)
                self.assertEqual(session.finish(), -number)
                self.assertTrue(session.echo_is_on(), "echo left off after %s" % name)

    def test_interrupt_the_application_handles_itself_cancels_the_prompt(self):
        session = PtySession([DRIVER, MODULE, command()], env=dict(os.environ, PIN_DIALOG_DRIVER_CATCH_SIGINT="1"))
        self.addCleanup(session.close)
        prompt = session.expect(PROMPT)
        session.send(b"12\x03")
        caught = None
        for _ in range(3 if THREAD_SANITIZED else 0):
            try:
                caught = session.expect_or_end(rb"caught SIGINT", timeout=SWALLOWED_AFTER, start=prompt.end())
                break
            except AssertionError:
                session.send(b"\x03")
        caught = caught or session.expect(rb"caught SIGINT", start=prompt.end())
        result = self.result(session, start=caught.end())  # the handler runs once the prompt is over
        self.assert_cancelled(result)
        self.assertTrue(session.echo_is_on())
        self.assertEqual(session.finish(), 0)

    def test_signals_the_process_ignores_leave_the_prompt_alone_and_stay_ignored(self):
        # As under nohup or in a shell's background job: SIGINT and SIGHUP are ignored from the start.
        cases = [
            ("Ctrl-C", lambda session: session.send(b"\x03")),
            ("SIGHUP", lambda session: os.kill(session.process.pid, signal.SIGHUP)),
        ]
        for name, interrupt in cases:
            with self.subTest(name):
                session = PtySession([DRIVER, MODULE, command(), "signals"],
                                     env=dict(os.environ, PIN_DIALOG_DRIVER_IGNORE="INT,HUP"))
                self.addCleanup(session.close)
                prompt = session.expect(PROMPT)
                interrupt(session)  # comes before the PIN, so it would end the prompt if it reached it
                session.send(b"1234\r")
                self.assert_pin(self.result(session, start=prompt.end()), b"1234")
                signals = session.expect(rb"signals INT=(\w+) HUP=(\w+)")
                self.assertEqual(signals.groups(), (b"ignore", b"ignore"))
                self.assertEqual(len(re.findall(PROMPT, session.output)), 1, session.output)
                self.assertTrue(session.echo_is_on())
                self.assertEqual(session.finish(), 0)

    def test_lock_notice_names_the_token(self):
        session = self.start(command("locked", label="Demo token"))
        session.expect(rb'The user PIN of the token "Demo token" is locked\.')
        session.expect(rb"notified")
        self.assertEqual(session.finish(), 0)

    def test_label_is_shown_as_given(self):
        cases = [
            ("  Caf\u00e9 \u2713  inner  ".encode(), b'token "  Caf\xc3\xa9 \xe2\x9c\x93  inner  ".'),
            (b"", b"token (token without a label)."),
            (b"x" * 32, b'token "' + b"x" * 32 + b'".'),
        ]
        for label, shown in cases:
            with self.subTest(label=label):
                session = self.start(command(label="", labelhex=label.hex()))
                heading = session.expect(PROMPT)
                self.assertIn(shown, session.output[:heading.start()])
                session.send(b"\x04")
                self.assertEqual(self.result(session).status, CANCELLED)


WRITE = re.compile(rb"write rv=0x([0-9a-f]{8}) logins=(\d+) pin=([0-9a-f]*) created=(\d+)")
CKR_PIN_EXPIRED = 0xA3


class ThroughWrapperTest(unittest.TestCase):
    """The terminal prompt under velpkknw.so over the fake token module (user PIN 1234)."""

    def setUp(self):
        directory = tempfile.mkdtemp(prefix="pin-dialog-wrapper-")
        self.addCleanup(shutil.rmtree, directory, True)
        self.wrapper = lay_out_modules(directory, WRAPPER, FAKE_TOKEN, MODULE)

    def test_expired_pin_is_told_after_one_prompt_never_taken_for_a_wrong_one(self):
        session = PtySession([DRIVER, "--wrapper", self.wrapper, "expired|n=1", "write|label=expired"])
        self.addCleanup(session.close)
        first = session.expect(PROMPT)
        session.send(b"1234\r")
        written = session.expect(WRITE, start=first.end())
        self.assertEqual(int(written.group(1), 16), CKR_PIN_EXPIRED)
        self.assertEqual((int(written.group(2)), bytes.fromhex(written.group(3).decode())), (1, b"1234"))
        self.assertEqual(int(written.group(4)), 0)
        self.assertEqual(session.finish(), 0)
        self.assertEqual(len(re.findall(PROMPT, session.output)), 1, session.output)
        self.assertNotIn(b"The PIN was wrong", session.output)


def main():
    global DRIVER, MODULE, WRAPPER, FAKE_TOKEN, THREAD_SANITIZED
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--wrapper", required=True)
    parser.add_argument("--fake-token", required=True)
    parser.add_argument("--thread-sanitized", action="store_true")
    args, rest = parser.parse_known_args()
    DRIVER, MODULE, WRAPPER, FAKE_TOKEN = args.driver, args.module, args.wrapper, args.fake_token
    THREAD_SANITIZED = args.thread_sanitized
    # The terminal prompt is the one of a process without a desktop; with one it would be a pinentry window.
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        os.environ.pop(name, None)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
