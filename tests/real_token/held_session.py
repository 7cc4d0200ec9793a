"""The held session over SoftHSM2: a client logs in, closes its session and opens a new one with
the same flags. Through the wrapper the new session is still logged in; directly on SoftHSM2 it is
public; through the wrapper with other flags it is public too."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import USER_PIN, TokenEnvironment, run_checks  # noqa: E402

CLIENT = r"""
import sys
import PyKCS11
module, reopen = sys.argv[1], sys.argv[2]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
rw = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION
session = lib.openSession(slot, rw)
session.login(sys.argv[3])
session.closeSession()
flags = rw if reopen == "rw" else PyKCS11.CKF_SERIAL_SESSION
again = lib.openSession(slot, flags)
print(PyKCS11.CKS[again.getSessionInfo().state])
"""


def state_after_reopen(module, reopen):
    # One client process per run: each is an application of its own to SoftHSM2.
    out = subprocess.run([sys.executable, "-c", CLIENT, module, reopen, USER_PIN], check=True,
                         capture_output=True, text=True)
    return out.stdout.strip()


def main():
    with TokenEnvironment(sys.argv[1]) as env:
        def survives_through_wrapper():
            state = state_after_reopen(env.wrapper, "rw")
            assert state == "CKS_RW_USER_FUNCTIONS", state

        def ends_directly_on_softhsm():
            state = state_after_reopen(env.softhsm, "rw")
            assert state == "CKS_RW_PUBLIC_SESSION", state

        def other_flags_start_public():
            state = state_after_reopen(env.wrapper, "ro")
            assert state == "CKS_RO_PUBLIC_SESSION", state

        run_checks([("login survives through the wrapper", survives_through_wrapper),
                    ("login ends directly on SoftHSM2", ends_directly_on_softhsm),
                    ("other flags start public", other_flags_start_public)])


if __name__ == "__main__":
    main()
