"""A virtual X display of a test's own: Xvfb on a free display number, ended with the test."""

import contextlib
import ctypes
import os
import select
import signal
import subprocess
import time


def end_with_parent():
    """In the child before exec: ends the display server should the test be killed (a CTest time-out)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def start_display(wait, log=None):
    """Starts Xvfb on a free display number, its output to the file log (or nowhere); returns the process and
    ":N". Raises SystemExit when the server does not say its number within wait seconds."""
    reader, writer = os.pipe()
    output = open(log, "wb") if log else subprocess.DEVNULL
    try:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(writer), "-screen", "0", "1024x768x24", "-nolisten",
                                 "tcp", "-noreset"], pass_fds=[writer], stdout=output, stderr=output,
                                preexec_fn=end_with_parent)
    finally:
        if log:
            output.close()
    os.close(writer)
    # Xvfb writes the number and its line end apart; closing the pipe between the two would end it (SIGPIPE),
    # and every window after that would be refused.
    said = b""
    deadline = time.monotonic() + wait
    while not said.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([reader], [], [], max(deadline - time.monotonic(), 0))
        chunk = os.read(reader, 32) if ready else b""
        if not chunk:
            break
        said += chunk
    os.close(reader)
    if not said.endswith(b"\n") or xvfb.poll() is not None:
        xvfb.kill()
        raise SystemExit("Xvfb did not start: %r" % said)
    return xvfb, ":" + said.decode().strip()


@contextlib.contextmanager
def own_display(wait, log=None):
    """A display of the caller's own for the length of the with-block, as start_display starts it: gives ":N",
    and ends the server afterwards, however the block ends."""
    xvfb, display = start_display(wait, log)
    try:
        yield display
    finally:
        xvfb.kill()
        xvfb.wait()
