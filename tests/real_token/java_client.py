"""A Java 17 application through SunPKCS11 signs and decrypts with a key that asks for the PIN at every use
(CKA_ALWAYS_AUTHENTICATE, which SoftHSM2 enforces) through the wrapper over SoftHSM2. SunPKCS11 logs in with
the user PIN and never makes the context-specific login such a key needs: directly on SoftHSM2 every
signature fails with CKR_USER_NOT_LOGGED_IN; through the wrapper the PIN is asked for before each one, on
the terminal prompt (a pseudo-terminal) or in pinentry on a display (an Xvfb of the test's own).
`pkcs11-tool --sign --pin`, which makes that login itself, gets no prompt and no second login: pkcs11-spy
between the wrapper and SoftHSM2 counts the token's logins.

usage: java_client.py --wrapper VELPKKNW_SO --dialog VELDLKN1_SO --fake-dialog FAKE_VELDLKN1_SO
The Java program (ContextSign.java beside this file) is compiled by the test with javac; the token lives in
a temporary directory (SOFTHSM2_CONF points there), never in the user's.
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
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from modules import lay_out_modules  # noqa: E402
from pty_session import PtySession  # noqa: E402
from softhsm import Tokens  # noqa: E402
from xvfb import own_display  # noqa: E402

ARGS = None
CLASSES = None  # where javac put ContextSign.class
# Only the line the prompt ends with: the texts above it are the dialog's to word.
PROMPT = rb"PIN \(Ctrl-D cancels\): "
USER_PIN = "246813"
SO_PIN = "97531246"
LABEL = "Context check"
KEY_LABEL = "Signing key"
SPY_CANDIDATES = ["/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so", "/usr/lib/x86_64-linux-gnu/pkcs11-spy.so"]
PINENTRY_GTK2 = "/usr/bin/pinentry-gtk-2"  # Debian's pinentry-gtk2
WAIT = 60.0  # for a prompt, a window or a client's end: far beyond what a loaded machine takes


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, timeout=WAIT, **kwargs)


def wait_for(condition, what, client):
    """Polls condition() until it gives something true, up to WAIT seconds; fails at once when the client
    has ended meanwhile."""
    deadline = time.monotonic() + WAIT
    while True:
        value = condition()
        if value:
            return value
        if client.poll() is not None:
            output, _ = client.communicate()
            raise AssertionError("the client ended (%d) before the %s:\n%s" % (client.returncode, what,
                                                                              output.decode(errors="replace")))
        if time.monotonic() > deadline:
            raise AssertionError("no %s within %.0fs" % (what, WAIT))
        time.sleep(0.05)


def descendants(pid):
    """The processes below pid (the JVM starts the dialog's pinentry from one of its threads)."""
    found, queue = [], [pid]
    while queue:
        parent = queue.pop()
        try:
            for task in os.listdir("/proc/%d/task" % parent):
                with open("/proc/%d/task/%s/children" % (parent, task)) as f:
                    children = [int(child) for child in f.read().split()]
                    found += children
                    queue += children
        except OSError:
            pass  # it has ended
    return found


class JavaClientTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velpkknw-java-")
        self.addCleanup(shutil.rmtree, self.work, True)
        tokens = Tokens(self.work)
        tokens.init_token(LABEL, USER_PIN, SO_PIN)
        self.softhsm, self.env = tokens.library, tokens.env
        self.make_key()
        self.wrapper = tokens.module_directory(ARGS.wrapper, ARGS.dialog)

    def make_key(self):
        """An RSA-2048 key with CKA_ALWAYS_AUTHENTICATE and its self-signed certificate, both under ID 01."""
        key, certificate = os.path.join(self.work, "key.der"), os.path.join(self.work, "certificate.der")
        pem = os.path.join(self.work, "key.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pem, "-out", certificate,
             "-outform", "DER", "-days", "30", "-subj", "/CN=" + KEY_LABEL])
        run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", pem, "-outform", "DER", "-out", key])
        login = ["pkcs11-tool", "--module", self.softhsm, "--login", "--pin", USER_PIN]
        run(login + ["--write-object", key, "--type", "privkey", "--id", "01", "--label", KEY_LABEL, "--usage-sign",
                     "--usage-decrypt", "--always-auth"], env=self.env)
        run(login + ["--write-object", certificate, "--type", "cert", "--id", "01", "--label", KEY_LABEL],
            env=self.env)
        listing = run(login + ["--list-objects", "--type", "privkey"], env=self.env).stdout
        self.assertIn(b"always authenticate", listing)

    def java_argv(self, module, signatures, decrypt):
        config = os.path.join(self.work, "sunpkcs11-%s.cfg" % os.path.basename(os.path.dirname(module)))
        with open(config, "w") as f:
            f.write("name = ContextCheck\nlibrary = %s\nslotListIndex = 0\n" % module)
        return ["java", "-cp", CLASSES, "ContextSign", config, USER_PIN, str(signatures), "yes" if decrypt else "no"]

    def run_without_terminal(self, argv, env=None):
        return subprocess.run(argv, env=env or self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, start_new_session=True, timeout=WAIT)

    def test_directly_on_the_token_java_cannot_sign(self):
        result = self.run_without_terminal(self.java_argv(self.softhsm, 1, False))
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn(b"CKR_USER_NOT_LOGGED_IN", result.stdout)

    def test_java_signs_twice_and_decrypts_with_the_pin_typed_on_the_terminal(self):
        session = PtySession(self.java_argv(self.wrapper, 2, True), env=self.env)
        self.addCleanup(session.close)
        position = 0
        for _ in range(3):  # one PIN for each use of the key
            position = session.expect(PROMPT, start=position).end()
            session.send(USER_PIN.encode() + b"\r")
        self.assertEqual(session.finish(), 0, session.output)
        output = session.output.decode(errors="replace")
        self.assertEqual(len(re.findall(PROMPT.decode(), output)), 3, output)
        for line in ("signature 1 verified", "signature 2 verified", "decrypted"):
            self.assertIn(line, output)
        # Each prompt names what the PIN is for: the key's own label, the operation and the token.
        self.assertEqual(output.count('wants to sign with the key "%s"' % KEY_LABEL), 2, output)
        self.assertEqual(output.count('wants to decrypt with the key "%s"' % KEY_LABEL), 1, output)
        self.assertEqual(output.count('on the token "%s"' % LABEL), 3, output)
        self.assertNotIn(USER_PIN, output)

    def test_java_signs_with_the_pin_typed_into_pinentry(self):
        if not os.access(PINENTRY_GTK2, os.X_OK):
            self.fail("%s is missing: scripts/setup installs pinentry-gtk2" % PINENTRY_GTK2)
        os.symlink(PINENTRY_GTK2, os.path.join(os.path.dirname(self.wrapper), "pinentry"))
        env = dict(self.env, DISPLAY=DISPLAY)
        for name in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        client = subprocess.Popen(self.java_argv(self.wrapper, 1, False), env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: client.poll() is None and (os.killpg(client.pid, signal.SIGKILL), client.wait()))

        def xdotool(*arguments):
            return subprocess.run(["xdotool"] + list(arguments), env=env, capture_output=True, timeout=WAIT)

        def window():
            for pid in descendants(client.pid):
                found = xdotool("search", "--onlyvisible", "--pid", str(pid), "--class", "pinentry").stdout.split()
                if found:
                    return found[0].decode()
            return None

        xid = wait_for(window, "pinentry window", client)
        wait_for(lambda: xdotool("getwindowfocus").stdout.strip().decode() == xid, "focus on the pinentry window",
                 client)
        xdotool("type", "--delay", "20", USER_PIN)
        xdotool("key", "Return")
        output, _ = client.communicate(timeout=WAIT)
        self.assertEqual(client.returncode, 0, output)
        self.assertIn(b"signature 1 verified", output)

    def test_pkcs11_tool_makes_its_own_context_login_and_gets_no_prompt(self):
        spy = next((path for path in SPY_CANDIDATES if os.path.exists(path)), None)
        if spy is None:
            self.fail("pkcs11-spy is missing: scripts/setup installs opensc-pkcs11")
        # pkcs11-spy as the token module, SoftHSM2 behind it; the scripted dialog records any prompt.
        wrapper = lay_out_modules(os.path.join(self.work, "spied"), ARGS.wrapper, spy, ARGS.fake_dialog)
        calls, record = os.path.join(self.work, "calls.log"), os.path.join(self.work, "prompts")
        env = dict(self.env, PKCS11SPY=self.softhsm, PKCS11SPY_OUTPUT=calls, FAKE_DIALOG_RECORD=record)
        data = os.path.join(self.work, "data")
        with open(data, "wb") as f:
            f.write(b"signed by pkcs11-tool")
        result = self.run_without_terminal(
            ["pkcs11-tool", "--module", wrapper, "--login", "--pin", USER_PIN, "--sign", "--id", "01", "-m",
             "SHA256-RSA-PKCS", "--input-file", data, "--output-file", os.path.join(self.work, "signature")], env)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertFalse(os.path.exists(record), "the wrapper prompted")
        with open(calls, errors="replace") as f:
            log = f.read()
        self.assertEqual(len(re.findall(r"CKU_CONTEXT_SPECIFIC", log)), 1, log[-4000:])
        self.assertEqual(len(re.findall(r"C_SignInit", log)), 1)


def main():
    global ARGS, CLASSES, DISPLAY
    parser = argparse.ArgumentParser()
    parser.add_argument("--wrapper", required=True)
    parser.add_argument("--dialog", required=True)
    parser.add_argument("--fake-dialog", required=True)
    ARGS, rest = parser.parse_known_args()
    classes = tempfile.mkdtemp(prefix="velpkknw-java-classes-")
    try:
        subprocess.run(["javac", "-d", classes, os.path.join(HERE, "ContextSign.java")], check=True, timeout=300)
        CLASSES = classes
        with own_display(WAIT) as DISPLAY:
            program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    finally:
        shutil.rmtree(classes, True)
    sys.exit(0 if program.result.wasSuccessful() else 1)


DISPLAY = None

if __name__ == "__main__":
    main()
