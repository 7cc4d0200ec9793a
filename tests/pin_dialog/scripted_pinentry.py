#!/usr/bin/python3
"""A pinentry that answers from a script and records what it was told, for the host PIN dialog's tests.

A test copies it as `pinentry` beside veldlkn1.so, with pinentry-script.json beside it:
  {"runs": [RUN, ...]}   one RUN for each start; a start past the last takes the last
  RUN = {"greeting": ANSWER, "COMMAND": [ANSWER, ...], ...}
An ANSWER is a list of lines to send, or one of
  "die"          exit at once, without a word
  "close-input"  close standard input, say OK, and exit once the peer has closed our output
and a line "<read>" in a list waits for one more line from the peer (recorded like the commands). A
command gets its answers in turn, the last one again when they run out; one without answers gets "OK".
The greeting defaults to "OK Pleased to meet you".

Every start writes pinentry-run-N.json beside it (N from 0), rewritten after every line received:
  {"argv", "pid", "fds": {fd: target} of its own descriptors, "parent_pipe_fds": {fd: flags} of the
   parent's descriptors on the same pipes as our standard input and output (octal flags from fdinfo),
   "lines": [every line received, without its LF], "ended": how it ended,
   "overlapped": whether another scripted pinentry of the directory was running when this one started}
"""

import fcntl
import json
import os
import select
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def claim_run_number():
    with open(os.path.join(HERE, "pinentry-runs.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        number = 0
        while os.path.exists(os.path.join(HERE, "pinentry-run-%d.json" % number)):
            number += 1
        with open(os.path.join(HERE, "pinentry-run-%d.json" % number), "w") as f:
            f.write("{}")
        return number


def own_descriptors():
    listing = "/proc/self/fd"
    fds = {}
    for name in os.listdir(listing):
        try:
            target = os.readlink(os.path.join(listing, name))
        except OSError:
            continue  # the listing's own descriptor, closed by now
        fds[name] = target
    return fds


def parent_descriptors_on(targets):
    """The parent's descriptors that are the same pipes as ours, with their open flags."""
    found = {}
    parent = os.getppid()
    directory = "/proc/%d/fd" % parent
    for name in os.listdir(directory):
        try:
            target = os.readlink(os.path.join(directory, name))
            if target not in targets:
                continue
            with open("/proc/%d/fdinfo/%s" % (parent, name)) as info:
                flags = [line.split()[1] for line in info if line.startswith("flags:")][0]
        except (OSError, IndexError):
            continue
        found[name] = flags
    return found


class Pinentry:
    def __init__(self):
        fds = own_descriptors()  # before any file of ours is open
        with open(os.path.join(HERE, "pinentry-script.json")) as f:
            runs = json.load(f)["runs"]
        self.number = claim_run_number()
        # Held until we exit: a start that finds it taken overlaps another run.
        self.active = open(os.path.join(HERE, "pinentry-active.lock"), "a")
        try:
            fcntl.flock(self.active, fcntl.LOCK_EX | fcntl.LOCK_NB)
            overlapped = False
        except BlockingIOError:
            overlapped = True
        self.script = runs[min(self.number, len(runs) - 1)]
        self.used = {}
        self.record = {"argv": sys.argv, "pid": os.getpid(), "fds": fds,
                       "parent_pipe_fds": parent_descriptors_on({fds.get("0"), fds.get("1")}), "lines": [],
                       "ended": None, "overlapped": overlapped}
        self.pending = b""
        self.save()

    def save(self):
        path = os.path.join(HERE, "pinentry-run-%d.json" % self.number)
        with open(path + ".new", "w") as f:
            json.dump(self.record, f)
        os.replace(path + ".new", path)

    def end(self, how):
        self.record["ended"] = how
        self.save()
        os._exit(0)

    def read_line(self):
        while b"\n" not in self.pending:
            chunk = os.read(0, 4096)
            if not chunk:
                self.end("end of input")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        self.record["lines"].append(line.decode("utf-8", "surrogateescape"))
        self.save()
        return line.decode("utf-8", "surrogateescape")

    def answer(self, key):
        answers = self.script.get(key)
        if not answers:
            return ["OK Pleased to meet you"] if key == "greeting" else ["OK"]
        turn = self.used.get(key, 0)
        self.used[key] = turn + 1
        return answers[min(turn, len(answers) - 1)]

    def send(self, answer):
        if answer == "die":
            self.end("died")
        if answer == "close-input":
            os.close(0)
            os.write(1, b"OK\n")
            poller = select.poll()
            poller.register(1, select.POLLERR)
            poller.poll()
            self.end("closed its input")
        for line in answer:
            if line == "<read>":
                self.read_line()
            else:
                os.write(1, line.encode("utf-8", "surrogateescape") + b"\n")

    def run(self):
        self.send(self.answer("greeting"))
        while True:
            line = self.read_line()
            command = line.split(" ", 1)[0]
            self.send(self.answer(command))
            if command == "BYE":
                self.end("bye")


if __name__ == "__main__":
    Pinentry().run()
