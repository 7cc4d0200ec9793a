"""Shared by the Python real-token checks: every test gets a fresh SoftHSM2 token in a temporary directory
(never the user's) and a module directory with the wrapper beside SoftHSM2 under the token module's name.

The scripts take the wrapper and the scripted PIN dialog double; SOFTHSM2_CONF points at the test's
token for the test's own clients.
"""
import argparse
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from softhsm import Tokens  # noqa: E402

USER_PIN = "246813"
SO_PIN = "97531246"
LABEL = "wrapper check"
ARGS = None  # the script's arguments: wrapper, dialog and what a script adds


class RealTokenTest(unittest.TestCase):
    extra_tokens = ()  # (label, user PIN) of tokens beside the one labelled LABEL
    extra_config = ""  # lines for SoftHSM2's configuration
    with_dialog = False  # whether the scripted dialog double lies beside the wrapper

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velpkknw-")
        self.addCleanup(shutil.rmtree, self.work, True)
        tokens = Tokens(self.work, self.extra_config)
        for label, pin in ((LABEL, USER_PIN),) + tuple(self.extra_tokens):
            tokens.init_token(label, pin, SO_PIN)
        self.softhsm = tokens.library
        self.wrapper = tokens.module_directory(ARGS.wrapper, ARGS.dialog if self.with_dialog else None)
        patch = mock.patch.dict(os.environ, SOFTHSM2_CONF=tokens.config)
        patch.start()
        self.addCleanup(patch.stop)


def main(add_arguments=None):
    """Parses WRAPPER DIALOG and what add_arguments adds to the parser; runs the script's tests."""
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("wrapper")
    parser.add_argument("dialog")
    if add_arguments:
        add_arguments(parser)
    ARGS, rest = parser.parse_known_args()
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
