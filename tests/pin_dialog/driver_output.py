"""What pin_dialog_driver prints, and how to ask it: shared by the tests of both modules."""

import re

CANCELLED = 0x80003001
FAILED = 0x80003002
RESULT = re.compile(
    rb"result status=0x([0-9a-f]{8}) len=(\d+) pin=([0-9a-f]*) in_buffer=(\d) written=(\d+) guard=(\w+)")

WRONG = "The PIN was wrong. Please try again."
FEW = "Warning: only a few tries are left before the PIN locks."
FINAL = "LAST TRY: one more wrong PIN locks the token."
WARNINGS = (WRONG, FEW, FINAL)
WARNING_CASES = [
    # count_low, final, retry: the warnings shown, in order
    (0, 0, 0, []),
    (1, 0, 0, [FEW]),
    (0, 1, 0, [FINAL]),
    (1, 1, 0, [FINAL]),
    (0, 0, 1, [WRONG]),
    (1, 0, 1, [WRONG, FEW]),
    (1, 1, 1, [WRONG, FINAL]),
]


def command(verb="prompt", **fields):
    """One driver command: "prompt|label=...|min=4|..."; the label defaults to "Demo token"."""
    fields.setdefault("label", "Demo token")
    return "|".join([verb] + ["%s=%s" % item for item in fields.items()])


class Result:
    """One prompt's outcome as the driver saw it in its own memory."""

    def __init__(self, match):
        self.status = int(match.group(1), 16)
        self.length = int(match.group(2))
        self.pin = bytes.fromhex(match.group(3).decode())
        self.in_buffer = match.group(4) == b"1"
        self.written = int(match.group(5))  # bytes of the offered buffer that changed
        self.guard = match.group(6).decode()  # "intact" unless something past the buffer was written

    def __repr__(self):
        return "Result(status=0x%08x, pin=%r, written=%d, guard=%s)" % (self.status, self.pin, self.written,
                                                                       self.guard)


class ResultAssertions:
    """Checks of a prompt's outcome, for unittest cases of either module."""

    def assert_pin(self, result, pin):
        self.assertEqual((result.status, result.pin, result.length), (0, pin, len(pin)))
        self.assertTrue(result.in_buffer, "the PIN belongs in the offered buffer")
        self.assertEqual(result.written, len(pin), "bytes of the buffer changed beside the PIN")
        self.assertEqual(result.guard, "intact", "written past the offered buffer")

    def assert_cancelled(self, result):
        self.assertEqual(result.status, CANCELLED)
        self.assertEqual((result.written, result.guard), (0, "intact"), "a cancelled prompt wrote to the buffer")
