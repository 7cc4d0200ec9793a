"""The automatic login over SoftHSM2 with the scripted PIN dialog double.

Each client is a process of its own, so that no login outlives it: a PyKCS11 program, or pkcs11-tool. The
double beside the wrapper takes its answers from FAKE_DIALOG_SCRIPT and records each prompt in the file
FAKE_DIALOG_RECORD names.

usage: auto_login.py WRAPPER FAKE_DIALOG
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import LABEL, USER_PIN, RealTokenTest, main  # noqa: E402

EIGHT_LABEL, EIGHT_PIN = "eight byte pin", "13572468"
NINE_LABEL, NINE_PIN = "nine byte pin", "135724680"
PROMPT_RECORD = re.compile(r'(\w+)=("[^"]*"|\S+)')

# Writes a private data object, or logs in with the given PIN, on a read/write session of the token with
# the given label; prints the call's result and the session's state afterwards.
PYKCS11_CLIENT = r"""
import json
import sys
import PyKCS11
module, action, token_label, argument = sys.argv[1:5]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = next(s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == token_label)
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
rv = "CKR_OK"
try:
    if action == "write":
        session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, True),
                              (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_LABEL, argument),
                              (PyKCS11.CKA_VALUE, b"written through the wrapper")])
    else:
        session.login(argument)
except PyKCS11.PyKCS11Error as error:
    rv = PyKCS11.CKR[error.value]
print(json.dumps({"rv": rv, "state": PyKCS11.CKS[session.getSessionInfo().state]}))
"""


def parse_prompt(line):
    fields = {name: value.strip('"') for name, value in PROMPT_RECORD.findall(line)}
    return {name: value if name in ("label", "purpose", "key") else int(value) for name, value in fields.items()}


class AutoLogin(RealTokenTest):
    with_dialog = True
    extra_tokens = ((EIGHT_LABEL, EIGHT_PIN), (NINE_LABEL, NINE_PIN))

    def dialog_environment(self, answers):
        """The environment that scripts the double with answers ("pin:246813", "cancel"), and a fresh record."""
        self.record = os.path.join(self.work, "record")
        if os.path.exists(self.record):
            os.remove(self.record)
        return dict(os.environ, FAKE_DIALOG_SCRIPT=",".join(answers), FAKE_DIALOG_RECORD=self.record)

    def prompts(self):
        """The prompts the double recorded in this client's run."""
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [parse_prompt(line) for line in f if line.startswith("prompt ")]

    def pykcs11(self, action, token_label, argument, answers):
        out = subprocess.run([sys.executable, "-c", PYKCS11_CLIENT, self.wrapper, action, token_label, argument],
                             capture_output=True, text=True, env=self.dialog_environment(answers))
        self.assertEqual(out.returncode, 0, f"client failed: {out.stdout}{out.stderr}")
        return json.loads(out.stdout.strip().splitlines()[-1])

    def pykcs11_write(self, label, answers):
        return self.pykcs11("write", LABEL, label, answers)

    def pkcs11_tool_write(self, label, answers):
        """pkcs11-tool writes a private data object without --login; its result is the CKR_ name it prints."""
        data = os.path.join(self.work, "data")
        with open(data, "wb") as f:
            f.write(b"written by pkcs11-tool")
        out = subprocess.run(["pkcs11-tool", "--module", self.wrapper, "--token-label", LABEL, "--write-object", data,
                              "--type", "data", "--label", label, "--private"], capture_output=True, text=True,
                             env=self.dialog_environment(answers))
        said = re.search(r"CKR_\w+", out.stdout + out.stderr)
        rv = "CKR_OK" if out.returncode == 0 else said.group(0) if said else "exit %d" % out.returncode
        return {"rv": rv, "output": out.stdout + out.stderr}

    WRITERS = (("PyKCS11", pykcs11_write), ("pkcs11-tool", pkcs11_tool_write))

    def data_labels(self, token_label=LABEL, pin=USER_PIN):
        """The labels of the data objects on the token, private ones included, read directly from SoftHSM2."""
        out = subprocess.run(["pkcs11-tool", "--module", self.softhsm, "--token-label", token_label, "--login",
                              "--pin", pin, "--list-objects", "--type", "data"], capture_output=True, text=True,
                             check=True)
        return [line.split("'")[1] for line in out.stdout.splitlines() if line.strip().startswith("label:")]

    def test_private_write_after_the_dialogs_pin(self):
        for name, write in self.WRITERS:
            with self.subTest(name):
                result = write(self, name + " written", ["pin:" + USER_PIN])
                self.assertEqual(result["rv"], "CKR_OK", result)
                self.assertEqual(result.get("state", "CKS_RW_USER_FUNCTIONS"), "CKS_RW_USER_FUNCTIONS")
                prompts = self.prompts()
                self.assertEqual([p["label"] for p in prompts], [LABEL])
                self.assertEqual((prompts[0]["firstAttempt"], prompts[0]["offered"]), (1, 256))
                self.assertIn(name + " written", self.data_labels())

    def test_wrong_then_right_pin(self):
        for name, write in self.WRITERS:
            with self.subTest(name):
                result = write(self, name + " second try", ["pin:000000", "pin:" + USER_PIN])
                self.assertEqual(result["rv"], "CKR_OK", result)
                prompts = self.prompts()
                self.assertEqual([p["firstAttempt"] for p in prompts], [1, 0])
                # SoftHSM2 raises CKF_USER_PIN_COUNT_LOW after the wrong PIN; the second prompt shows it.
                self.assertEqual([p["countNotLow"] for p in prompts], [1, 0])
                self.assertIn(name + " second try", self.data_labels())

    def test_cancel_writes_nothing(self):
        for name, write in self.WRITERS:
            with self.subTest(name):
                before = self.data_labels()
                result = write(self, name + " cancelled", ["cancel", "pin:" + USER_PIN])
                self.assertEqual(result["rv"], "CKR_FUNCTION_CANCELED", result)
                self.assertEqual(len(self.prompts()), 1, "the answer after the cancel was asked for")
                self.assertEqual(self.data_labels(), before, "the token holds a new object")

    def test_eight_byte_pin_passes_straight_through(self):
        result = self.pykcs11("login", EIGHT_LABEL, EIGHT_PIN, ["cancel"])
        self.assertEqual(result, {"rv": "CKR_OK", "state": "CKS_RW_USER_FUNCTIONS"})
        self.assertEqual(self.prompts(), [])
        wrong = self.pykcs11("login", EIGHT_LABEL, EIGHT_PIN[:-1] + "0", ["pin:" + EIGHT_PIN])
        self.assertEqual(wrong["rv"], "CKR_PIN_INCORRECT")
        self.assertEqual(self.prompts(), [])

    def test_nine_byte_pin_is_asked_for_instead(self):
        result = self.pykcs11("login", NINE_LABEL, NINE_PIN, ["pin:" + NINE_PIN])
        self.assertEqual(result, {"rv": "CKR_OK", "state": "CKS_RW_USER_FUNCTIONS"})
        self.assertEqual([p["label"] for p in self.prompts()], [NINE_LABEL])
        # The application's nine bytes are right, but only the dialog's answer counts.
        cancelled = self.pykcs11("login", NINE_LABEL, NINE_PIN, ["cancel"])
        self.assertEqual(cancelled["rv"], "CKR_FUNCTION_CANCELED")


if __name__ == "__main__":
    main()
