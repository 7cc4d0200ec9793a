"""A desktop application writes a private object through the wrapper over SoftHSM2 without logging in: it
has no terminal (a session of its own, nothing on standard input) and a display, an Xvfb of the test's own,
and the system's pinentry-gtk2 lies beside veldlkn1.so as `pinentry`. The test types into the window with
xdotool once the window is there and has the focus.

usage: desktop_prompt_test.py --wrapper VELPKKNW_SO --dialog VELDLKN1_SO --driver PIN_DIALOG_DRIVER
                              [--screenshots DIR]
The token lives in a temporary directory (SOFTHSM2_CONF points there), never in the user's. The window of a
key's prompt comes from the dialog module alone, called by pin_dialog_driver as the wrapper calls it.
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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from softhsm import Tokens  # noqa: E402
from xvfb import own_display  # noqa: E402

ARGS = None
DISPLAY = None
PINENTRY_GTK2 = "/usr/bin/pinentry-gtk-2"  # Debian's pinentry-gtk2
USER_PIN = "271828"
SO_PIN = "31415926"
WAIT = 60.0  # for a window, its focus or the client's end; a loaded machine is slow to start GTK
TITLE = "^PIN required$"


def xdotool(*arguments):
    return subprocess.run(["xdotool"] + list(arguments), env=dict(os.environ, DISPLAY=DISPLAY), capture_output=True,
                          timeout=WAIT)


def wait_for(condition, what, client=None):
    """Polls condition() until it gives something true, up to WAIT seconds; returns that. Fails at once, with
    its output, when the client has ended meanwhile."""
    deadline = time.monotonic() + WAIT
    while True:
        value = condition()
        if value:
            return value
        if client is not None and client.poll() is not None:
            output, _ = client.communicate()
            raise AssertionError("the client ended (%d) before the %s; its output:\n%s" % (
                client.returncode, what, output.decode(errors="replace")))
        if time.monotonic() > deadline:
            raise AssertionError("no %s within %.0fs" % (what, WAIT))
        time.sleep(0.05)


def children(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(child) for child in f.read().split()]
    except OSError:
        pass  # the client has ended
    return found


class Window:
    def __init__(self, xid):
        self.xid = xid

    def capture(self, path):
        subprocess.run(["import", "-window", self.xid, path], env=dict(os.environ, DISPLAY=DISPLAY), check=True,
                       capture_output=True, timeout=WAIT)
        with open(path, "rb") as f:
            return f.read()


def save_settled_picture(window, name):
    """A picture of the window into the screenshot directory, once two captures in a row agree."""
    if not ARGS.screenshots:
        return
    os.makedirs(ARGS.screenshots, exist_ok=True)
    path = os.path.join(ARGS.screenshots, name)
    previous = [None]

    def settled():
        picture = window.capture(path)
        stable, previous[0] = picture == previous[0], picture
        return stable

    wait_for(settled, "a settled picture of the window")


class DesktopPromptTest(unittest.TestCase):
    def setUp(self):
        if not os.access(PINENTRY_GTK2, os.X_OK):
            self.fail("%s is missing: scripts/setup installs pinentry-gtk2" % PINENTRY_GTK2)
        self.work = tempfile.mkdtemp(prefix="pin-dialog-desktop-")
        self.addCleanup(shutil.rmtree, self.work, True)
        tokens = Tokens(self.work)
        tokens.init_token("Desktop check", USER_PIN, SO_PIN)
        self.softhsm = tokens.library
        self.wrapper = tokens.module_directory(ARGS.wrapper, ARGS.dialog)
        # The deployer's choice of pinentry, beside the dialog module.
        os.symlink(PINENTRY_GTK2, os.path.join(os.path.dirname(self.wrapper), "pinentry"))
        self.env = dict(tokens.env, DISPLAY=DISPLAY)
        for name in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(name, None)
        self.data = os.path.join(self.work, "data.txt")
        with open(self.data, "w") as f:
            f.write("written from the desktop\n")
        self.seen = set()  # the pinentry processes of earlier prompts

    def start_write(self, label):
        """pkcs11-tool as a desktop starts it: a session of its own without a terminal, stdin /dev/null."""
        client = subprocess.Popen(["pkcs11-tool", "--module", self.wrapper, "--write-object", self.data, "--type",
                                   "data", "--label", label, "--private"], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.stop, client)
        return client

    def stop(self, client):
        if client.poll() is None:
            os.killpg(client.pid, signal.SIGKILL)
            client.wait()

    def finish(self, client):
        output, _ = client.communicate(timeout=WAIT)
        return client.returncode, output

    def wait_window(self, client):
        """The window of the client's next pinentry, once it is shown and has the keyboard focus. The X
        server hands a new client the window ids of one gone, so the window is told by its process."""
        def new_pinentry():
            fresh = [pid for pid in children(client.pid) if pid not in self.seen]
            return fresh[0] if fresh else None

        pid = wait_for(new_pinentry, "pinentry started by the client", client)
        self.seen.add(pid)

        def window():
            found = xdotool("search", "--onlyvisible", "--pid", str(pid), "--name", TITLE).stdout.split()
            return found[0].decode() if found else None

        xid = wait_for(window, "pinentry window", client)
        wait_for(lambda: xdotool("getwindowfocus").stdout.strip().decode() == xid, "focus on the pinentry window",
                 client)
        return Window(xid)

    def type_pin(self, pin):
        xdotool("type", "--delay", "20", pin)
        xdotool("key", "Return")

    def private_labels(self):
        def labels(login):
            listing = subprocess.run(["pkcs11-tool", "--module", self.softhsm, "--list-objects", "--type", "data"] +
                                     (["--login", "--pin", USER_PIN] if login else []), env=self.env,
                                     capture_output=True, check=True)
            return [line.split(b"'")[1] for line in listing.stdout.splitlines()
                    if line.strip().startswith(b"label:")]

        public = labels(False)
        return [label for label in labels(True) if label not in public]

    def test_pin_typed_into_the_window_writes_the_object(self):
        client = self.start_write("from the desktop")
        self.wait_window(client)
        self.type_pin(USER_PIN)
        status, output = self.finish(client)
        self.assertEqual(status, 0, output)
        self.assertIn(b"Created Data Object", output)
        self.assertNotIn(USER_PIN.encode(), output)
        self.assertEqual(self.private_labels(), [b"from the desktop"])

    def test_wrong_pin_brings_a_second_window_and_the_right_one_writes(self):
        client = self.start_write("second window")
        self.wait_window(client)
        self.type_pin("000000")
        second = self.wait_window(client)
        save_settled_picture(second, "pinentry.png")
        self.type_pin(USER_PIN)
        status, output = self.finish(client)
        self.assertEqual(status, 0, output)
        self.assertEqual(self.private_labels(), [b"second window"])

    def test_escape_cancels_and_nothing_is_written(self):
        client = self.start_write("cancelled")
        self.wait_window(client)
        xdotool("key", "Escape")
        status, output = self.finish(client)
        self.assertNotEqual(status, 0)
        self.assertIn(b"CKR_FUNCTION_CANCELED", output)
        self.assertEqual(self.private_labels(), [])



class KeyPromptWindowTest(unittest.TestCase):
    """The prompt for one signature with a named key, in the system's pinentry window: the PIN typed there
    comes back to the caller."""

    wait_window = DesktopPromptTest.wait_window
    type_pin = DesktopPromptTest.type_pin
    stop = DesktopPromptTest.stop
    finish = DesktopPromptTest.finish

    def setUp(self):
        if not os.access(PINENTRY_GTK2, os.X_OK):
            self.fail("%s is missing: scripts/setup installs pinentry-gtk2" % PINENTRY_GTK2)
        self.work = tempfile.mkdtemp(prefix="pin-dialog-key-window-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.module = os.path.join(self.work, "veldlkn1.so")
        shutil.copy(ARGS.dialog, self.module)
        os.symlink(PINENTRY_GTK2, os.path.join(self.work, "pinentry"))
        self.env = {key: value for key, value in os.environ.items()
                    if key not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        self.env["DISPLAY"] = DISPLAY
        self.seen = set()

    def test_pin_typed_into_the_window_of_a_signature_comes_back(self):
        client = subprocess.Popen([ARGS.driver, self.module, "prompt|label=Desktop check|purpose=sign|"
                                   "key=Signing key|min=6|max=16"], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.stop, client)
        window = self.wait_window(client)
        save_settled_picture(window, "pinentry_sign.png")
        self.type_pin(USER_PIN)
        status, output = self.finish(client)
        self.assertEqual(status, 0, output)
        match = re.search(rb"result status=0x([0-9a-f]{8}) len=\d+ pin=([0-9a-f]*) ", output)
        self.assertIsNotNone(match, output)
        self.assertEqual((int(match.group(1), 16), bytes.fromhex(match.group(2).decode())), (0, USER_PIN.encode()))


def main():
    global ARGS, DISPLAY
    parser = argparse.ArgumentParser()
    parser.add_argument("--wrapper", required=True)
    parser.add_argument("--dialog", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--screenshots")
    ARGS, rest = parser.parse_known_args()
    with own_display(WAIT) as DISPLAY:
        program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
