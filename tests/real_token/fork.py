"""A forked child over SoftHSM2 (which starts afresh in a child when told to): the child's own
C_Initialize and what follows work through the wrapper exactly as they do directly on SoftHSM2."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import RealTokenTest, main  # noqa: E402

# Prints what the child saw: the results of its C_Initialize, slot list and session open.
CLIENT = r"""
import os
import sys
import PyKCS11
module = sys.argv[1]
parent = PyKCS11.PyKCS11Lib()
parent.load(module)
parent.getSlotList(tokenPresent=True)
read, write = os.pipe()
child = os.fork()
if child == 0:
    os.close(read)
    try:
        lib = PyKCS11.PyKCS11Lib()
        lib.load(module)
        slot = lib.getSlotList(tokenPresent=True)[0]
        session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
        session.closeSession()
        outcome = "child ok"
    except PyKCS11.PyKCS11Error as error:
        outcome = "child " + str(error)
    os.write(write, outcome.encode())
    os._exit(0)
os.close(write)
outcome = os.read(read, 4096).decode()
os.waitpid(child, 0)
# The parent's own cycle is untouched.
slot = parent.getSlotList(tokenPresent=True)[0]
parent.openSession(slot, PyKCS11.CKF_SERIAL_SESSION).closeSession()
print(outcome + ", parent ok")
"""


def run_client(module):
    out = subprocess.run([sys.executable, "-c", CLIENT, module], capture_output=True, text=True, timeout=60)
    return (out.stdout.strip() or out.stderr.strip()).splitlines()[-1]


class ForkedChild(RealTokenTest):
    extra_config = "library.reset_on_fork = true\n"

    def test_a_forked_child_works_directly_on_softhsm2(self):
        self.assertEqual(run_client(self.softhsm), "child ok, parent ok")

    def test_a_forked_child_works_through_the_wrapper(self):
        self.assertEqual(run_client(self.wrapper), "child ok, parent ok")


if __name__ == "__main__":
    main()
