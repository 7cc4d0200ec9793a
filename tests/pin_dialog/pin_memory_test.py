"""Where the PIN lives while it travels: core dumps of a process with the PIN in flight, and the memory left
behind by a prompt that has returned.

A core dump is taken with gdb's gcore, which writes what the kernel would (mappings marked MADV_DONTDUMP,
"dd" in /proc/PID/smaps, left out). While the fake token's C_Login is held, the PIN that came through our
dialog (terminal or pinentry) and the wrapper is in the wrapper's PIN region only; while a pinentry keeps
the dialog waiting after its D line, it is in the dialog's region only. Each dump must hold no copy of it;
the same dump after gdb has taken the mark off the regions (madvise MADV_DODUMP) must hold it, or the test
could not fail.

usage: pin_memory_test.py --driver PIN_DIALOG_DRIVER --module VELDLKN1_SO --wrapper VELPKKNW_SO
                          --fake-token FAKE_VELPKKN1_SO --scripted-pinentry SCRIPTED_PINENTRY_PY [--gdb GDB]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from modules import lay_out_modules  # noqa: E402
from pty_session import PtySession  # noqa: E402

import pinentry_prompt_test  # noqa: E402
from driver_output import RESULT, Result, ResultAssertions, command  # noqa: E402
from pinentry_prompt_test import Driver, children, environment, plant_scripted_pinentry  # noqa: E402

DRIVER = MODULE = WRAPPER = FAKE_TOKEN = GDB = None
SANITIZED = False  # the sanitizers' mlock locks nothing, and a dump holds their shadow memory: terabytes
PIN = b"5820147396"  # nowhere else in the process: not the fake token's PIN, not in any text of ours
PROMPT = rb"PIN \(Ctrl-D cancels\): "
HELD = rb"held C_Login"
SCAN = re.compile(rb"scan stack=(\w+) region=(\w+) regions=(\d+)")
MADV_DONTDUMP, MADV_DODUMP = 16, 17
WAIT = 60.0


def marked_regions(pid):
    """The PIN regions of the process: (start, end, flags) of every mapping marked both dd and wf."""
    regions = []
    with open("/proc/%d/smaps" % pid) as f:
        span = None
        for line in f:
            header = re.match(r"([0-9a-f]+)-([0-9a-f]+) ", line)
            if header:
                span = (int(header.group(1), 16), int(header.group(2), 16))
            elif line.startswith("VmFlags:"):
                flags = line.split()[1:]
                if "dd" in flags and "wf" in flags:
                    regions.append(span + (flags,))
    return regions


class Dumps:
    """Core dumps of one process, in a directory of the test's."""

    def __init__(self, test, pid):
        self.test = test
        self.pid = pid
        self.directory = tempfile.mkdtemp(prefix="pin-memory-dumps-")
        test.addCleanup(shutil.rmtree, self.directory, True)
        self.count = 0

    def holds_pin(self, unmarked=False):
        """Takes a core dump (with the regions' mark taken off first, and put back after, when unmarked) and
        tells whether it holds the PIN."""
        self.count += 1
        path = os.path.join(self.directory, "core.%d" % self.count)
        regions = marked_regions(self.pid)
        self.test.assertTrue(regions, "no PIN region in the process")
        commands = []
        for start, end, _ in regions if unmarked else []:
            commands += ["-ex", "call (int)madvise((void*)%#x, %#x, %d)" % (start, end - start, MADV_DODUMP)]
        commands += ["-ex", "gcore " + path]
        for start, end, _ in regions if unmarked else []:
            commands += ["-ex", "call (int)madvise((void*)%#x, %#x, %d)" % (start, end - start, MADV_DONTDUMP)]
        run = subprocess.run([GDB, "-nx", "-batch", "-p", str(self.pid)] + commands, capture_output=True,
                             timeout=WAIT)
        self.test.assertTrue(os.path.exists(path), run.stdout + run.stderr)
        with open(path, "rb") as f:
            found = PIN in f.read()
        os.remove(path)
        return found

    def assert_pin_only_in_the_regions(self):
        self.test.assertFalse(self.holds_pin(), "the core dump holds the PIN")
        self.test.assertTrue(self.holds_pin(unmarked=True), "the PIN is not in the regions: the dump proves nothing")
        self.test.assertFalse(self.holds_pin(), "the mark was not put back")


class PinMemoryTest(ResultAssertions, unittest.TestCase):
    def skip_dumps_when_sanitized(self):
        if SANITIZED:
            self.skipTest("a sanitized process's dump holds the sanitizer's shadow memory")

    def lay_out(self, pinentry_runs=None, wrapper=True):
        directory = tempfile.mkdtemp(prefix="pin-memory-")
        self.addCleanup(shutil.rmtree, directory, True)
        if pinentry_runs is not None:
            plant_scripted_pinentry(directory, pinentry_runs)
        if wrapper:
            return lay_out_modules(directory, WRAPPER, FAKE_TOKEN, MODULE)
        module = os.path.join(directory, "veldlkn1.so")
        shutil.copy(MODULE, module)
        return module

    def test_regions_are_locked_and_marked(self):
        wrapper = self.lay_out(pinentry_runs=[{"GETPIN": [["D " + PIN.decode(), "OK"]]}])
        driver = Driver(self, [DRIVER, "--wrapper", wrapper])
        driver.send("write|hold=1")
        driver.expect(HELD)
        regions = marked_regions(driver.process.pid)
        self.assertTrue(regions)
        for start, end, flags in regions:
            # root may lock any amount; so may a user whose RLIMIT_MEMLOCK allows it (Debian's default does)
            if not SANITIZED:
                self.assertIn("lo", flags, "region %#x-%#x not locked" % (start, end))
            self.assertEqual((end - start) % 8192, 0)

    def test_dump_with_the_pin_at_the_token_holds_no_copy(self):
        self.skip_dumps_when_sanitized()
        routes = ["terminal", "pinentry"]
        for route in routes:
            with self.subTest(route=route):
                if route == "terminal":
                    wrapper = self.lay_out()
                    session = PtySession([DRIVER, "--wrapper", wrapper, "write|hold=1"],
                                         env=environment(DISPLAY=None))
                    self.addCleanup(session.close)
                    session.expect(PROMPT)
                    session.send(PIN + b"\r")
                    session.expect(HELD)
                    pid = session.process.pid
                else:
                    wrapper = self.lay_out(pinentry_runs=[{"GETPIN": [["D " + PIN.decode(), "OK"]]}])
                    driver = Driver(self, [DRIVER, "--wrapper", wrapper])
                    driver.send("write|hold=1")
                    driver.expect(HELD)
                    pid = driver.process.pid
                Dumps(self, pid).assert_pin_only_in_the_regions()

    def test_dump_with_the_pin_in_the_dialog_holds_no_copy(self):
        self.skip_dumps_when_sanitized()
        # The pinentry sends the PIN, then waits for a line that never comes instead of its OK: the dialog
        # holds the PIN in its reading buffers meanwhile.
        module = self.lay_out(pinentry_runs=[{"GETPIN": [["D " + PIN.decode(), "<read>", "OK"]]}], wrapper=False)
        driver = Driver(self, [DRIVER, module])
        driver.send(command(max=20, buffer=32))
        dumps = Dumps(self, driver.process.pid)
        deadline = time.monotonic() + WAIT
        while not (marked_regions(driver.process.pid) and dumps.holds_pin(unmarked=True)):
            self.assertLess(time.monotonic(), deadline, "the PIN never reached the dialog's region")
        self.assertFalse(dumps.holds_pin(), "the core dump holds the PIN")
        # The pinentry notes how it ended in its directory: let it, before the directory goes.
        pinentries = children(driver.process.pid)
        driver.close()
        deadline = time.monotonic() + WAIT
        while any(os.path.exists("/proc/%d/cmdline" % pid) for pid in pinentries):
            self.assertLess(time.monotonic(), deadline, "the pinentry outlived the driver")
            time.sleep(0.05)

    def test_returned_prompt_leaves_the_pin_neither_on_its_stack_nor_in_the_region(self):
        routes = ["pinentry", "terminal"]
        for route in routes:
            with self.subTest(route=route):
                typed = command(max=20, buffer=32, scan=1)
                if route == "pinentry":
                    module = self.lay_out(pinentry_runs=[{"GETPIN": [["D " + PIN.decode(), "OK"]]}], wrapper=False)
                    driver = Driver(self, [DRIVER, module])
                    driver.send(typed)
                    scan = driver.expect(SCAN.pattern)
                    result = Result(driver.expect(RESULT.pattern))
                else:
                    module = self.lay_out(wrapper=False)
                    session = PtySession([DRIVER, module, typed], env=environment(DISPLAY=None))
                    self.addCleanup(session.close)
                    session.expect(PROMPT)
                    session.send(PIN + b"\r")
                    scan = session.expect(SCAN.pattern)
                    result = Result(session.expect(RESULT.pattern))
                self.assert_pin(result, PIN)
                self.assertEqual(scan.group(1), b"clean", "the accepted PIN stays on the prompting thread's stack")
                self.assertGreaterEqual(int(scan.group(3)), 1, "no PIN region to search")
                self.assertEqual(scan.group(2), b"clean", "the accepted PIN stays in the dialog's region")


def main():
    global DRIVER, MODULE, WRAPPER, FAKE_TOKEN, GDB, SANITIZED
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--wrapper", required=True)
    parser.add_argument("--fake-token", required=True)
    parser.add_argument("--scripted-pinentry", required=True)
    parser.add_argument("--gdb", default="/usr/bin/gdb")
    parser.add_argument("--sanitized", action="store_true")
    args, rest = parser.parse_known_args()
    DRIVER, MODULE, WRAPPER, FAKE_TOKEN, GDB = args.driver, args.module, args.wrapper, args.fake_token, args.gdb
    SANITIZED = args.sanitized
    pinentry_prompt_test.SCRIPTED = args.scripted_pinentry
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
