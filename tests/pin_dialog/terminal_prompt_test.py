"""The terminal PIN prompt (veldlkn1.so) driven through a pseudo-terminal.

usage: terminal_prompt_test.py --driver PIN_DIALOG_DRIVER --module VELDLKN1_SO
"""

import argparse
import os
import signal
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_session import PtySession  # noqa: E402

from driver_output import CANCELLED, FAILED, RESULT, Result, ResultAssertions, command  # noqa: E402

DRIVER = MODULE = None
PROMPT = rb"PIN \(Ctrl-D cancels\): "


class TerminalPromptTest(ResultAssertions, unittest.TestCase):
    def start(self, *commands, stdin=None):
        session = PtySession([DRIVER, MODULE] + list(commands), stdin=stdin)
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

    def test_heading_names_the_token_and_the_length(self):
        cases = [
            ({"min": 4, "max": 8}, b"The PIN has 4 to 8 characters."),
            ({"min": 6, "max": 6}, b"The PIN has exactly 6 characters."),
            ({"min": 4, "max": 0}, b"The PIN has at least 4 characters."),
        ]
        for fields, hint in cases:
            with self.subTest(fields=fields):
                session = self.start(command(**fields))
                heading = session.expect(PROMPT)
                text = session.output[:heading.start()]
                self.assertIn(b'Enter the user PIN of the token "Demo token".', text)
                self.assertIn(hint, text)
                session.send(b"\x04")
                self.assertEqual(self.result(session).status, CANCELLED)

    def test_warnings_follow_the_flags(self):
        wrong = b"The PIN was wrong. Please try again."
        few = b"Warning: only a few tries are left before the PIN locks."
        final = b"LAST TRY: one more wrong PIN locks the token."
        cases = [
            # count_low, final, retry: the warnings shown
            (0, 0, 0, []),
            (1, 0, 0, [few]),
            (0, 1, 0, [final]),
            (1, 1, 0, [final]),
            (0, 0, 1, [wrong]),
            (1, 0, 1, [wrong, few]),
            (1, 1, 1, [wrong, final]),
        ]
        for count_low, final_try, retry, shown in cases:
            with self.subTest(count_low=count_low, final=final_try, retry=retry):
                session = self.start(command(count_low=count_low, final=final_try, retry=retry))
                heading = session.expect(PROMPT)
                text = session.output[:heading.start()]
                for warning in (wrong, few, final):
                    if warning in shown:
                        self.assertIn(warning, text)
                    else:
                        self.assertNotIn(warning, text)
                if len(shown) == 2:
                    self.assertLess(text.index(shown[0]), text.index(shown[1]))
                session.send(b"\x04")
                self.assertEqual(self.result(session).status, CANCELLED)

    def test_ctrl_d_cancels_with_or_without_typed_characters(self):
        for typed in (b"\x04", b"12\x04"):
            with self.subTest(typed=typed):
                session = self.start(command())
                session.expect(PROMPT)
                session.send(typed)
                self.assert_cancelled(self.result(session))
                self.assertTrue(session.echo_is_on())
                self.assertEqual(session.finish(), 0)

    def test_pin_longer_than_the_buffer_is_refused_and_asked_again(self):
        session = self.start(command(buffer=8))
        session.expect(PROMPT)
        session.send(b"123456789\r")
        refusal = session.expect(rb"This PIN is too long: at most 8 characters can be passed on\.")
        session.expect(PROMPT, start=refusal.end())
        session.send(b"12345678\r")
        self.assert_pin(self.result(session), b"12345678")

    def test_pin_beyond_the_reading_limit_is_refused_even_with_room(self):
        session = self.start(command(buffer=512))
        session.expect(PROMPT)
        session.send(b"7" * 300 + b"\r")
        refusal = session.expect(rb"at most 256 characters can be passed on\.")
        session.expect(PROMPT, start=refusal.end())
        session.send(b"\x04")
        self.assert_cancelled(self.result(session))

    def test_empty_pin_is_asked_again_unless_the_token_allows_it(self):
        session = self.start(command(min=4))
        session.expect(PROMPT)
        session.send(b"\r")
        hint = session.expect(rb"Type the PIN, or press Ctrl-D to cancel\.")
        session.expect(PROMPT, start=hint.end())
        session.send(b"4321\r")
        self.assert_pin(self.result(session), b"4321")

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

    def test_without_a_controlling_terminal_fails_at_once(self):
        began = time.monotonic()
        run = subprocess.run([DRIVER, MODULE, command()], stdin=subprocess.DEVNULL, capture_output=True,
                             start_new_session=True, timeout=30)
        elapsed = time.monotonic() - began
        match = RESULT.search(run.stdout)
        self.assertIsNotNone(match, run.stdout + run.stderr)
        result = Result(match)
        self.assertEqual(result.status, FAILED)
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
                self.assertEqual(session.finish(), -number)
                self.assertTrue(session.echo_is_on(), "echo left off after %s" % name)

    def test_interrupt_the_application_handles_itself_cancels_the_prompt(self):
        session = PtySession([DRIVER, MODULE, command()], env=dict(os.environ, PIN_DIALOG_DRIVER_CATCH_SIGINT="1"))
        self.addCleanup(session.close)
        prompt = session.expect(PROMPT)
        session.send(b"12\x03")
        caught = session.expect(rb"caught SIGINT", start=prompt.end())
        result = self.result(session, start=caught.end())  # the handler runs once the prompt is over
        self.assert_cancelled(result)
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
        ]
        for label, shown in cases:
            with self.subTest(label=label):
                session = self.start(command(label="", labelhex=label.hex()))
                heading = session.expect(PROMPT)
                self.assertIn(shown, session.output[:heading.start()])
                session.send(b"\x04")
                self.assertEqual(self.result(session).status, CANCELLED)


def main():
    global DRIVER, MODULE
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--module", required=True)
    args, rest = parser.parse_known_args()
    DRIVER, MODULE = args.driver, args.module
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
