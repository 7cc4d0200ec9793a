"""The held session over SoftHSM2: a client logs in, closes its session and opens a new one. Through
the wrapper the new session is still logged in, with the same flags and with other flags; directly on
SoftHSM2 it is public. A client that has closed its sessions can initialize the token through the
wrapper as directly."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import SO_PIN, USER_PIN, RealTokenTest, main  # noqa: E402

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


class HeldSession(RealTokenTest):
    def test_reopened_session_state(self):
        cases = [
            # route, flags of the new session: its state
            ("wrapper", "rw", "CKS_RW_USER_FUNCTIONS"),  # the login survives
            ("softhsm", "rw", "CKS_RW_PUBLIC_SESSION"),  # the login ends
            ("wrapper", "ro", "CKS_RO_USER_FUNCTIONS"),  # the login survives other flags
            ("softhsm", "ro", "CKS_RO_PUBLIC_SESSION"),  # other flags start public
        ]
        for route, reopen, expected in cases:
            with self.subTest(route=route, reopen=reopen):
                self.assertEqual(client(REOPEN_CLIENT, getattr(self, route), reopen, USER_PIN), expected)

    def test_init_token_after_the_sessions_are_closed(self):
        for route in ("softhsm", "wrapper"):
            with self.subTest(route=route):
                self.assertEqual(client(INIT_TOKEN_CLIENT, getattr(self, route), SO_PIN), "CKR_OK")


if __name__ == "__main__":
    main()
