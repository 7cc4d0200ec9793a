"""Shared by the Python real-token checks: a SoftHSM2 token in a temporary directory (never the
user's) and a module directory with the wrapper beside SoftHSM2 under the token module's name."""
import os
import shutil
import subprocess
import sys
import tempfile

SOFTHSM_CANDIDATES = ["/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"]
USER_PIN = "246813"
SO_PIN = "97531246"
LABEL = "wrapper check"


def find_softhsm():
    for candidate in SOFTHSM_CANDIDATES:
        if os.path.exists(candidate):
            return candidate
    sys.exit("libsofthsm2.so not found")


class TokenEnvironment:
    """A fresh token and a module directory; removed on exit."""

    def __init__(self, wrapper, dialog=None):
        self.work = tempfile.mkdtemp(prefix="velpkknw-")
        os.makedirs(os.path.join(self.work, "tokens"))
        os.makedirs(os.path.join(self.work, "modules"))
        conf = os.path.join(self.work, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write(f"directories.tokendir = {self.work}/tokens\nobjectstore.backend = file\nlog.level = ERROR\n")
        os.environ["SOFTHSM2_CONF"] = conf
        self.softhsm = find_softhsm()
        self.wrapper = os.path.join(self.work, "modules", "velpkknw.so")
        shutil.copy(wrapper, self.wrapper)
        shutil.copy(self.softhsm, os.path.join(self.work, "modules", "velpkkn1.so"))
        if dialog:
            shutil.copy(dialog, os.path.join(self.work, "modules", "veldlkn1.so"))
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", LABEL, "--pin", USER_PIN,
                        "--so-pin", SO_PIN], check=True, stdout=subprocess.DEVNULL)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.work, ignore_errors=True)


def run_checks(checks):
    """Runs (name, callable) pairs; prints each failure and a closing count line; exits non-zero on failure."""
    passed = failed = 0
    for name, check in checks:
        try:
            check()
            passed += 1
        except AssertionError as error:
            failed += 1
            print(f"FAIL {name}: {error}")
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
