"""The automatic login over SoftHSM2 with the scripted PIN dialog double.

PyKCS11 clients (one process each) script the double through ctypes: they load the very
veldlkn1.so the wrapper loads from its own directory, so both use one instance. pkcs11-tool, a
process of its own, gets its answers from the double's FAKE_DIALOG_SCRIPT environment variable and
has it record each prompt in the file FAKE_DIALOG_RECORD names.

usage: auto_login.py WRAPPER FAKE_DIALOG
"""
import ctypes
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import LABEL, SO_PIN, USER_PIN, TokenEnvironment, run_checks  # noqa: E402

CKR_OK = 0x00
CKR_FUNCTION_CANCELED = 0x50
CKR_PIN_INCORRECT = 0xA0
CKS_RW_USER_FUNCTIONS = 3
DLG_OK = 0
DLG_CANCELLED = 0x80003001
DIALOG_WRITE_OFFERED = 1

EIGHT_LABEL, EIGHT_PIN = "eight byte pin", "13572468"
NINE_LABEL, NINE_PIN = "nine byte pin", "135724680"

# ---- The dialog double's control record, as tests/fakes/fake_dialog.h lays it out on the host ----

CK_ULONG = ctypes.c_ulong
LOCK_FN = ctypes.CFUNCTYPE(None)


class Answer(ctypes.Structure):
    _fields_ = [("status", ctypes.c_uint), ("mode", ctypes.c_uint), ("pin", ctypes.c_ubyte * 256),
                ("pinLen", CK_ULONG), ("rawPointer", ctypes.c_void_p), ("rawLength", CK_ULONG),
                ("hook", ctypes.c_void_p), ("hookContext", ctypes.c_void_p)]


class Prompt(ctypes.Structure):
    _fields_ = [("labelNull", ctypes.c_bool), ("label", ctypes.c_char * 64), ("labelLength", ctypes.c_size_t),
                ("labelPointer", ctypes.c_size_t), ("requestPointer", ctypes.c_size_t),
                ("ulMinPinLen", CK_ULONG), ("ulMaxPinLen", CK_ULONG), ("countNotLow", ctypes.c_ubyte),
                ("finalTry", ctypes.c_ubyte), ("firstAttempt", ctypes.c_ubyte), ("unused", ctypes.c_ubyte),
                ("offeredPin", ctypes.c_size_t), ("offeredLen", CK_ULONG), ("status", ctypes.c_uint),
                ("scripted", ctypes.c_bool), ("sequence", ctypes.c_ulong), ("thread", ctypes.c_size_t),
                ("ownPin", ctypes.c_ubyte * 256)]


class Notice(ctypes.Structure):
    _fields_ = [("labelNull", ctypes.c_bool), ("label", ctypes.c_char * 64), ("labelLength", ctypes.c_size_t),
                ("labelPointer", ctypes.c_size_t), ("sequence", ctypes.c_ulong), ("thread", ctypes.c_size_t)]


class DialogControl(ctypes.Structure):
    _fields_ = [("Lock", LOCK_FN), ("Unlock", LOCK_FN), ("Reset", LOCK_FN), ("table", ctypes.c_void_p),
                ("getFunctionListCalls", ctypes.c_uint), ("script", Answer * 64), ("scriptHead", ctypes.c_uint),
                ("scriptCount", ctypes.c_uint), ("prompts", Prompt * 256), ("promptCount", ctypes.c_uint),
                ("notices", Notice * 256), ("noticeCount", ctypes.c_uint), ("noticeHook", ctypes.c_void_p),
                ("noticeHookContext", ctypes.c_void_p), ("ownSequence", ctypes.c_ulong),
                ("sequence", ctypes.c_void_p)]


class ScriptedDialog:
    """The double's instance in this process, scripted with answers like "pin:246813" and "cancel"."""

    def __init__(self, path):
        self.module = ctypes.CDLL(path)
        self.module.FakeDialog_Control.restype = ctypes.POINTER(DialogControl)
        self.module.DLG_GetFunctionList.restype = ctypes.c_void_p
        self.control = self.module.FakeDialog_Control().contents
        # A mirror that does not match the double would script nonsense: its table pointer shows it.
        table = self.module.DLG_GetFunctionList()
        if self.control.table != table or self.control.getFunctionListCalls != 1:
            sys.exit("the control record's layout does not match tests/fakes/fake_dialog.h")

    def script(self, answers):
        self.control.Lock()
        try:
            for text in answers:
                answer = Answer()
                if text == "cancel":
                    answer.status = DLG_CANCELLED
                else:
                    pin = text.split(":", 1)[1].encode()
                    answer.status = DLG_OK
                    answer.mode = DIALOG_WRITE_OFFERED
                    ctypes.memmove(answer.pin, pin, len(pin))
                    answer.pinLen = len(pin)
                index = (self.control.scriptHead + self.control.scriptCount) % 64
                self.control.script[index] = answer
                self.control.scriptCount += 1
        finally:
            self.control.Unlock()

    def prompts(self):
        return [{"label": self.control.prompts[i].label.decode("latin-1"),
                 "firstAttempt": self.control.prompts[i].firstAttempt,
                 "countNotLow": self.control.prompts[i].countNotLow,
                 "finalTry": self.control.prompts[i].finalTry,
                 "offeredLen": self.control.prompts[i].offeredLen} for i in range(self.control.promptCount)]


# ---- One client run: a process of its own, so that no login outlives it ----

def client(argv):
    import PyKCS11
    action, wrapper, dialog_path, token_label, argument = argv[:5]
    answers = argv[5:]
    dialog = ScriptedDialog(dialog_path)
    dialog.script(answers)
    lib = PyKCS11.PyKCS11Lib()
    lib.load(wrapper)
    slot = next(s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == token_label)
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    rv = CKR_OK
    try:
        if action == "write":
            session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, True),
                                  (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_LABEL, argument),
                                  (PyKCS11.CKA_VALUE, b"written through the wrapper")])
        else:
            session.login(argument)
    except PyKCS11.PyKCS11Error as error:
        rv = error.value
    state = session.getSessionInfo().state
    print(json.dumps({"rv": rv, "state": state, "prompts": dialog.prompts(), "unused": dialog.control.scriptCount}))


def run_client(env, action, token_label, argument, answers):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--client", action, env.wrapper,
                          os.path.join(env.work, "modules", "veldlkn1.so"), token_label, argument] + answers,
                         capture_output=True, text=True)
    assert out.returncode == 0, f"client failed: {out.stdout}{out.stderr}"
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- Checks ----

def data_labels(env, token_label=LABEL, pin=USER_PIN):
    """The labels of the data objects on the token, private ones included, read directly from SoftHSM2."""
    out = subprocess.run(["pkcs11-tool", "--module", env.softhsm, "--token-label", token_label, "--login", "--pin",
                          pin, "--list-objects", "--type", "data"], capture_output=True, text=True, check=True)
    return [line.split("'")[1] for line in out.stdout.splitlines() if line.strip().startswith("label:")]


def pkcs11_tool_write(env, label, script):
    """pkcs11-tool writes a private data object without --login; returns its run and the prompts recorded."""
    data = os.path.join(env.work, "data")
    with open(data, "wb") as f:
        f.write(b"written by pkcs11-tool")
    record = os.path.join(env.work, label + ".record")
    environment = dict(os.environ, FAKE_DIALOG_SCRIPT=script, FAKE_DIALOG_RECORD=record)
    out = subprocess.run(["pkcs11-tool", "--module", env.wrapper, "--token-label", LABEL, "--write-object", data,
                          "--type", "data", "--label", label, "--private"], capture_output=True, text=True,
                         env=environment)
    prompts = []
    if os.path.exists(record):
        with open(record) as f:
            prompts = [line.strip() for line in f if line.startswith("prompt ")]
    return out, prompts


def first_attempts(prompts):
    return [line.split("firstAttempt=")[1].split()[0] for line in prompts]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--client":
        client(sys.argv[2:])
        return
    with TokenEnvironment(sys.argv[1], sys.argv[2]) as env:
        for label, pin in ((EIGHT_LABEL, EIGHT_PIN), (NINE_LABEL, NINE_PIN)):
            subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", label, "--pin", pin, "--so-pin",
                            SO_PIN], check=True, stdout=subprocess.DEVNULL)

        def private_write_after_the_dialogs_pin():
            result = run_client(env, "write", LABEL, "py-written", ["pin:" + USER_PIN])
            assert result["rv"] == CKR_OK, result
            assert result["state"] == CKS_RW_USER_FUNCTIONS, result
            assert [p["label"] for p in result["prompts"]] == [LABEL], result
            assert result["prompts"][0]["firstAttempt"] == 1 and result["prompts"][0]["offeredLen"] == 256, result
            assert "py-written" in data_labels(env)

        def wrong_then_right_pin():
            result = run_client(env, "write", LABEL, "py-second-try", ["pin:000000", "pin:" + USER_PIN])
            assert result["rv"] == CKR_OK, result
            assert [p["firstAttempt"] for p in result["prompts"]] == [1, 0], result
            # SoftHSM2 raises CKF_USER_PIN_COUNT_LOW after the wrong PIN; the second prompt shows it.
            assert [p["countNotLow"] for p in result["prompts"]] == [1, 0], result
            assert "py-second-try" in data_labels(env)

        def cancel_writes_nothing():
            before = data_labels(env)
            result = run_client(env, "write", LABEL, "py-cancelled", ["cancel", "pin:" + USER_PIN])
            assert result["rv"] == CKR_FUNCTION_CANCELED, result
            assert len(result["prompts"]) == 1 and result["unused"] == 1, result
            assert data_labels(env) == before, "the token holds a new object"

        def eight_byte_pin_passes_straight_through():
            result = run_client(env, "login", EIGHT_LABEL, EIGHT_PIN, ["cancel"])
            assert result["rv"] == CKR_OK and result["prompts"] == [], result
            assert result["state"] == CKS_RW_USER_FUNCTIONS, result
            wrong = run_client(env, "login", EIGHT_LABEL, EIGHT_PIN[:-1] + "0", ["pin:" + EIGHT_PIN])
            assert wrong["rv"] == CKR_PIN_INCORRECT and wrong["prompts"] == [], wrong

        def nine_byte_pin_is_asked_for_instead():
            result = run_client(env, "login", NINE_LABEL, NINE_PIN, ["pin:" + NINE_PIN])
            assert result["rv"] == CKR_OK and [p["label"] for p in result["prompts"]] == [NINE_LABEL], result
            assert result["state"] == CKS_RW_USER_FUNCTIONS, result
            # The application's nine bytes are right, but only the dialog's answer counts.
            cancelled = run_client(env, "login", NINE_LABEL, NINE_PIN, ["cancel"])
            assert cancelled["rv"] == CKR_FUNCTION_CANCELED, cancelled

        def pkcs11_tool_private_write_without_login():
            out, prompts = pkcs11_tool_write(env, "tool-written", "pin:" + USER_PIN)
            assert out.returncode == 0, out.stdout + out.stderr
            assert len(prompts) == 1 and f'label="{LABEL}"' in prompts[0], prompts
            assert first_attempts(prompts) == ["1"], prompts
            assert "tool-written" in data_labels(env)

        def pkcs11_tool_wrong_then_right_pin():
            out, prompts = pkcs11_tool_write(env, "tool-second-try", "pin:000000,pin:" + USER_PIN)
            assert out.returncode == 0, out.stdout + out.stderr
            assert first_attempts(prompts) == ["1", "0"], prompts
            assert "countNotLow=0" in prompts[1], prompts
            assert "tool-second-try" in data_labels(env)

        def pkcs11_tool_cancel_writes_nothing():
            before = data_labels(env)
            out, prompts = pkcs11_tool_write(env, "tool-cancelled", "cancel,pin:" + USER_PIN)
            assert out.returncode != 0 and "CKR_FUNCTION_CANCELED" in out.stdout + out.stderr, out.stdout + out.stderr
            assert len(prompts) == 1, prompts
            assert data_labels(env) == before, "the token holds a new object"

        run_checks([("private write after the dialog's PIN", private_write_after_the_dialogs_pin),
                    ("wrong then right PIN", wrong_then_right_pin),
                    ("cancel writes nothing", cancel_writes_nothing),
                    ("8-byte PIN passes straight through", eight_byte_pin_passes_straight_through),
                    ("9-byte PIN is asked for instead", nine_byte_pin_is_asked_for_instead),
                    ("pkcs11-tool private write without --login", pkcs11_tool_private_write_without_login),
                    ("pkcs11-tool wrong then right PIN", pkcs11_tool_wrong_then_right_pin),
                    ("pkcs11-tool cancel writes nothing", pkcs11_tool_cancel_writes_nothing)])


if __name__ == "__main__":
    main()
