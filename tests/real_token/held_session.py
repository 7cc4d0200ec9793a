"""The held session over SoftHSM2: a client logs in, closes its session and opens a new one. Through
the wrapper the new session is still logged in, with the same flags and with other flags; directly on
SoftHSM2 it is public. A client that has closed its sessions can initialize the token through the
wrapper as directly."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import SO_PIN, USER_PIN, TokenEnvironment, run_checks  # noqa: E402

REOPEN_CLIENT = r"""
import sys
import PyKCS11
module, reopen, pin = sys.argv[1], sys.argv[2], sys.argv[3]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
rw = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION
session = lib.openSession(slot, rw)
session.login(pin)
session.closeSession()
flags = rw if reopen == "rw" else PyKCS11.CKF_SERIAL_SESSION
again = lib.openSession(slot, flags)
print(PyKCS11.CKS[again.getSessionInfo().state])
"""

INIT_TOKEN_CLIENT = r"""
import sys
import PyKCS11
module, so_pin = sys.argv[1], sys.argv[2]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.closeSession()
try:
    lib.initToken(slot, so_pin, "initialized again")
    print("CKR_OK")
except PyKCS11.PyKCS11Error as error:
    print(PyKCS11.CKR[error.value])
"""


def client(source, *arguments):
    # One client process per run: each is an application of its own to SoftHSM2.
    out = subprocess.run([sys.executable, "-c", source, *arguments], check=True, capture_output=True, text=True)
    return out.stdout.strip()


def main():
    with TokenEnvironment(sys.argv[1]) as env:
        def expect_state(module, reopen, expected):
            def check():
                state = client(REOPEN_CLIENT, module, reopen, USER_PIN)
                assert state == expected, state
            return check

        def init_token_succeeds(module):
            def check():
                result = client(INIT_TOKEN_CLIENT, module, SO_PIN)
                assert result == "CKR_OK", result
            return check

        # Initializing the token drops its user PIN: those checks come last.
        run_checks([
            ("login survives through the wrapper", expect_state(env.wrapper, "rw", "CKS_RW_USER_FUNCTIONS")),
            ("login ends directly on SoftHSM2", expect_state(env.softhsm, "rw", "CKS_RW_PUBLIC_SESSION")),
            ("login survives other flags through the wrapper",
             expect_state(env.wrapper, "ro", "CKS_RO_USER_FUNCTIONS")),
            ("other flags start public directly on SoftHSM2", expect_state(env.softhsm, "ro", "CKS_RO_PUBLIC_SESSION")),
            ("C_InitToken after the sessions are closed, directly", init_token_succeeds(env.softhsm)),
            ("C_InitToken after the sessions are closed, through the wrapper", init_token_succeeds(env.wrapper)),
        ])


if __name__ == "__main__":
    main()
