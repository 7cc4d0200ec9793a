"""A program on a pseudo-terminal that is its controlling terminal, read and typed into from the master side.

Run as a program, it answers one prompt for another program and passes its output on:
  python3 tests/support/pty_session.py --prompt REGEX --answer TEXT [--note TEXT] [--timeout S] -- PROGRAM ARGS...
It types TEXT and Enter when REGEX first appears (and prints the note), stops the program should the prompt come again (the answer
was refused: typing it again could lock a token), and exits with the program's status.
"""

import argparse
import fcntl
import os
import re
import select
import signal
import subprocess
import sys
import termios
import time

# How long to wait for a prompt, a result or the program's end: far longer than a loaded machine takes, so
# that only a program that really stops answering reaches it.
WAIT = 60.0


class PtySession:
    """Runs argv in a new session whose controlling terminal is a fresh pseudo-terminal.

    Standard output and error go to the terminal too; standard input is the terminal unless `stdin` is
    given (a file object or subprocess.PIPE), so that a test can show that a prompt ignores it. With `echo` (a
    binary file) every piece of output is also written there as it comes.
    """

    def __init__(self, argv, env=None, stdin=None, cwd=None, echo=None):
        self.master, slave = os.openpty()
        self.output = b""
        self.echo = echo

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
        if self.echo is not None:
            self.echo.write(chunk)
            self.echo.flush()
        return True

    def expect_or_end(self, pattern, timeout=WAIT, start=0):
        """Waits until the output from offset `start` on matches the regular expression (bytes) and returns
        the match, or None once the program has ended without it. Fails with the output so far when neither
        comes in time."""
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
                if match or ended:
                    return match
                raise AssertionError("no %r in time; output so far:\n%s" % (pattern,
                                                                             self.output.decode(errors="replace")))

    def expect(self, pattern, timeout=WAIT, start=0):
        """As expect_or_end, but a program that ends without the match fails too."""
        match = self.expect_or_end(pattern, timeout, start)
        if match is None:
            raise AssertionError("no %r before the program ended; output so far:\n%s" % (
                pattern, self.output.decode(errors="replace")))
        return match

    def _drain(self):
        while self._read_some(0.05):
            pass

    def send(self, data):
        os.write(self.master, data)

    def echo_is_on(self):
        return bool(termios.tcgetattr(self.master)[3] & termios.ECHO)

    def finish(self, timeout=WAIT):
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


def answer_once(argv, prompt, answer, note, timeout):
    """Runs argv on a pseudo-terminal, passing its output on; answers the first prompt; returns its status."""
    session = PtySession(argv, echo=sys.stdout.buffer)
    try:
        first = session.expect(prompt, timeout)
        session.send(answer + b"\r")
        print(note, flush=True)
        if session.expect_or_end(prompt, timeout, start=first.end()):
            raise SystemExit("the answer was refused: %s stopped" % os.path.basename(argv[0]))
        return session.finish(timeout)
    except AssertionError as error:
        raise SystemExit(str(error))
    finally:
        session.close()


def main():
    parser = argparse.ArgumentParser(description="answers one prompt of a program on a pseudo-terminal")
    parser.add_argument("--prompt", required=True, help="regular expression of the prompt")
    parser.add_argument("--answer", required=True)
    parser.add_argument("--note", default="[typed the answer]")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("argv", nargs="+")
    args = parser.parse_args()
    sys.exit(answer_once(args.argv, args.prompt.encode(), args.answer.encode(), args.note, args.timeout))


if __name__ == "__main__":
    main()
