"""A program on a pseudo-terminal that is its controlling terminal, read and typed into from the master side."""

import fcntl
import os
import re
import select
import signal
import subprocess
import termios
import time


class PtySession:
    """Runs argv in a new session whose controlling terminal is a fresh pseudo-terminal.

    Standard output and error go to the terminal too; standard input is the terminal unless `stdin` is
    given (a file object or subprocess.PIPE), so that a test can show that a prompt ignores it.
    """

    def __init__(self, argv, env=None, stdin=None, cwd=None):
        self.master, slave = os.openpty()
        self.output = b""

        def adopt_terminal():
            fcntl.ioctl(1, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(
            argv, stdin=slave if stdin is None else stdin, stdout=slave, stderr=slave, env=env, cwd=cwd,
            start_new_session=True, preexec_fn=adopt_terminal, close_fds=True)
        os.close(slave)

    def _read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 4096)
        except OSError:  # EIO: every slave side is closed
            chunk = b""
        if not chunk:
            time.sleep(0.01)
            return self.process.poll() is None
        self.output += chunk
        return True

    def expect(self, pattern, timeout=20.0, start=0):
        """Waits until the output from offset `start` on matches the regular expression (bytes); returns
        the match. Fails with the output so far when it does not come in time or the program ends first."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            match = regex.search(self.output, start)
            if match:
                return match
            left = deadline - time.monotonic()
            ended = not self._read_some(min(max(left, 0), 0.2)) and self.process.poll() is not None
            if left <= 0 or ended:
                self._drain()
                match = regex.search(self.output, start)
                if match:
                    return match
                raise AssertionError("no %r %s; output so far:\n%s" % (
                    pattern, "before the program ended" if ended else "in time",
                    self.output.decode(errors="replace")))

    def _drain(self):
        while self._read_some(0.05):
            pass

    def send(self, data):
        os.write(self.master, data)

    def echo_is_on(self):
        return bool(termios.tcgetattr(self.master)[3] & termios.ECHO)

    def finish(self, timeout=20.0):
        """Waits for the program to end; returns its exit status (negative: killed by that signal)."""
        deadline = time.monotonic() + timeout
        while self.process.poll() is None:
            if time.monotonic() > deadline:
                self.process.kill()
                self.process.wait()
                raise AssertionError("program did not end; output:\n%s" % self.output.decode(errors="replace"))
            self._read_some(0.1)
        self._drain()
        return self.process.returncode

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        os.close(self.master)
