"""pkcs11-tool writes a private data object through the wrapper over SoftHSM2 without ever logging in; the
wrapper asks for the PIN on the terminal prompt (veldlkn1.so), which the test answers on a pseudo-terminal.
Without a terminal nobody can answer, and the writes go to the token as they would without the wrapper.

usage: real_token_prompt_test.py --wrapper VELPKKNW_SO --dialog VELDLKN1_SO
The token lives in a temporary directory (SOFTHSM2_CONF points there), never in the user's.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from pty_session import PtySession  # noqa: E402
from softhsm import Tokens  # noqa: E402

WRAPPER = DIALOG = None
PROMPT = rb"PIN \(Ctrl-D cancels\): "
USER_PIN = b"271828"
SO_PIN = "31415926"


class RealTokenPromptTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pin-dialog-token-")
        self.addCleanup(shutil.rmtree, self.work, True)
        tokens = Tokens(self.work)
        tokens.init_token("Prompt check", USER_PIN.decode(), SO_PIN)
        self.softhsm, self.env = tokens.library, tokens.env
        self.wrapper = tokens.module_directory(WRAPPER, DIALOG)
        self.data = os.path.join(self.work, "data.txt")
        with open(self.data, "w") as f:
            f.write("written without --login\n")

    def write_object_argv(self, label, module=None, private=True):
        return ["pkcs11-tool", "--module", module or self.wrapper, "--write-object", self.data, "--type", "data",
                "--label", label] + (["--private"] if private else [])

    def start_write(self, label):
        session = PtySession(self.write_object_argv(label), env=self.env)
        self.addCleanup(session.close)
        return session

    def labels(self, pin=USER_PIN, login=True):
        """The data objects' labels as SoftHSM2 itself lists them: after a login all, without one the public."""
        listing = subprocess.run(["pkcs11-tool", "--module", self.softhsm, "--list-objects", "--type", "data"] +
                                 (["--login", "--pin", pin.decode()] if login else []), env=self.env,
                                 capture_output=True, check=True)
        return [line.split(b"'")[1] for line in listing.stdout.splitlines() if line.strip().startswith(b"label:")]

    def private_labels(self, pin=USER_PIN):
        return [label for label in self.labels(pin) if label not in self.labels(login=False)]

    def run_without_terminal(self, argv):
        return subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              start_new_session=True, timeout=60)

    def test_object_written_with_the_pin_typed_on_the_terminal(self):
        session = self.start_write("typed once")
        heading = session.expect(PROMPT)
        self.assertIn(b'pkcs11-tool wants to use the token "Prompt check".\r\nEnter the user PIN to log in.\r\n'
                      b"The PIN has 4 to 255 characters.\r\n", session.output[:heading.start()])
        session.send(USER_PIN + b"\r")
        self.assertEqual(session.finish(), 0, session.output)
        self.assertNotIn(USER_PIN, session.output)
        self.assertIn(b"Created Data Object", session.output)
        self.assertEqual(self.private_labels(), [b"typed once"])

    def test_wrong_pin_brings_a_second_prompt_with_the_warning(self):
        session = self.start_write("second try")
        first = session.expect(PROMPT)
        self.assertNotIn(b"The PIN was wrong", session.output[:first.start()])
        session.send(b"000000\r")
        second = session.expect(PROMPT, start=first.end())
        self.assertIn(b"The PIN was wrong. Please try again.", session.output[first.end():second.start()])
        session.send(USER_PIN + b"\r")
        self.assertEqual(session.finish(), 0, session.output)
        self.assertEqual(self.private_labels(), [b"second try"])

    def test_ctrl_d_cancels_and_nothing_is_written(self):
        session = self.start_write("cancelled")
        session.expect(PROMPT)
        session.send(b"\x04")
        self.assertNotEqual(session.finish(), 0)
        self.assertIn(b"CKR_FUNCTION_CANCELED", session.output)
        self.assertEqual(self.private_labels(), [])

    def test_pin_of_forty_bytes_is_typed_and_logs_in(self):
        pin = b"0123456789abcdefghij0123456789ABCDEFGHIJ"
        subprocess.run(["pkcs11-tool", "--module", self.softhsm, "--login", "--pin", USER_PIN.decode(),
                        "--change-pin", "--new-pin", pin.decode()], env=self.env, check=True, capture_output=True)
        session = self.start_write("forty")
        session.expect(PROMPT)
        session.send(pin + b"\r")
        self.assertEqual(session.finish(), 0, session.output)
        self.assertNotIn(b"too long", session.output)
        self.assertEqual(self.private_labels(pin), [b"forty"])

    def test_without_a_terminal_writes_go_to_the_token_as_they_would_directly(self):
        for private, outcome in ((False, b"Created Data Object"), (True, b"CKR_USER_NOT_LOGGED_IN")):
            with self.subTest(private=private):
                for name, module in (("direct", self.softhsm), ("wrapper", self.wrapper)):
                    began = time.monotonic()
                    run = self.run_without_terminal(self.write_object_argv(name, module, private))
                    self.assertIn(outcome, run.stdout + run.stderr, (name, run))
                    self.assertEqual(run.returncode != 0, private, (name, run))
                    self.assertLess(time.monotonic() - began, 10.0)
                if private:
                    self.assertEqual(self.private_labels(), [])
                else:
                    self.assertEqual(sorted(self.labels(login=False)), [b"direct", b"wrapper"])
                    for label in ("direct", "wrapper"):
                        subprocess.run(["pkcs11-tool", "--module", self.softhsm, "--delete-object", "--type", "data",
                                        "--label", label], env=self.env, check=True, capture_output=True)


def main():
    global WRAPPER, DIALOG
    parser = argparse.ArgumentParser()
    parser.add_argument("--wrapper", required=True)
    parser.add_argument("--dialog", required=True)
    args, rest = parser.parse_known_args()
    WRAPPER, DIALOG = args.wrapper, args.dialog
    # These are the terminal's cases; on a desktop the prompt would be a pinentry window.
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        os.environ.pop(name, None)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
