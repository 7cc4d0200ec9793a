"""SoftHSM2 with its tokens in a directory of the caller's (never the user's own), and a module directory
with the wrapper beside SoftHSM2 under the token module's file name.

Python callers use Tokens; shell callers run this file and evaluate what it prints:
  eval "$(python3 tests/support/softhsm.py token DIR LABEL USER_PIN SO_PIN [--wrapper W [--dialog D]])"
sets SOFTHSM2_CONF (exported), softhsm (the SoftHSM2 module) and, with --wrapper, wrapper (its copy in
DIR/modules). `softhsm.py library` prints the SoftHSM2 module's path alone.
"""

import argparse
import os
import shlex
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing of the tests lands in the source tree
from modules import lay_out_modules  # noqa: E402

LIBRARY_CANDIDATES = ["/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"]
CONFIG_TEMPLATE = "directories.tokendir = {tokens}\nobjectstore.backend = file\nlog.level = ERROR\n{extra}"


def find_library():
    for candidate in LIBRARY_CANDIDATES:
        if os.path.exists(candidate):
            return candidate
    raise SystemExit("libsofthsm2.so not found: scripts/setup installs softhsm2")


class Tokens:
    """SoftHSM2 configured to keep its tokens in DIRECTORY/tokens, through DIRECTORY/softhsm2.conf.

    `env` is the environment that points SoftHSM2 there; `extra_config` lines go into the configuration.
    """

    def __init__(self, directory, extra_config=""):
        self.directory = directory
        self.library = find_library()
        self.config = os.path.join(directory, "softhsm2.conf")
        tokens = os.path.join(directory, "tokens")
        os.makedirs(tokens, exist_ok=True)
        with open(self.config, "w") as f:
            f.write(CONFIG_TEMPLATE.format(tokens=tokens, extra=extra_config))
        self.env = dict(os.environ, SOFTHSM2_CONF=self.config)

    def init_token(self, label, user_pin, so_pin):
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", label, "--pin", user_pin, "--so-pin",
                        so_pin], env=self.env, check=True, stdout=subprocess.DEVNULL)

    def module_directory(self, wrapper, dialog=None):
        """DIRECTORY/modules with the wrapper, SoftHSM2 as the token module and the dialog module under the
        names the wrapper looks for; returns the wrapper's copy."""
        return lay_out_modules(os.path.join(self.directory, "modules"), wrapper, self.library, dialog)

def main():
    parser = argparse.ArgumentParser(description="SoftHSM2 tokens in a directory of their own")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("library", help="print the SoftHSM2 module's path")
    token = commands.add_parser("token", help="make a token in DIRECTORY; print shell assignments")
    token.add_argument("directory")
    token.add_argument("label")
    token.add_argument("user_pin")
    token.add_argument("so_pin")
    token.add_argument("--wrapper")
    token.add_argument("--dialog")
    args = parser.parse_args()
    if args.command == "library":
        print(find_library())
        return
    tokens = Tokens(os.path.abspath(args.directory))
    tokens.init_token(args.label, args.user_pin, args.so_pin)
    assignments = [("SOFTHSM2_CONF", tokens.config), ("softhsm", tokens.library)]
    if args.wrapper:
        assignments.append(("wrapper", tokens.module_directory(args.wrapper, args.dialog)))
    for name, value in assignments:
        print("%s=%s" % (name, shlex.quote(value)))
    print("export SOFTHSM2_CONF")


if __name__ == "__main__":
    main()
