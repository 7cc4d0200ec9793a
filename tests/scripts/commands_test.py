"""scripts/setup and scripts/test as a newcomer calls them, on copies in a scratch tree, where the commands they
would run are recorders: apt-get, dpkg, dpkg-query, sudo and id act on a package list of the scratch tree,
cmake plays each preset's workflow from a script of the case (passing by default), and scripts/package and
the package check only say that they ran.

usage: commands_test.py --scripts SCRIPTS_DIRECTORY
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree

SCRIPTS = None
PRESETS = ["host", "win32", "win64", "sanitize", "tsan"]

# Every recorder appends "name argument..." to $RECORD; the package list is $STATE/installed.
RECORDERS = {
    "dpkg-query": r'''
echo "dpkg-query $*" >>"$RECORD"
package=${@: -1}
grep -qxF -- "$package" "$STATE/installed" 2>/dev/null && { printf installed; exit 0; }
echo "dpkg-query: no packages found matching $package" >&2
exit 1
''',
    "dpkg": r'''
echo "dpkg $*" >>"$RECORD"
case $1 in
  --print-foreign-architectures) cat "$STATE/architectures" 2>/dev/null || true ;;
  --add-architecture) echo "$2" >>"$STATE/architectures" ;;
esac
''',
    "apt-get": r'''
echo "apt-get $* (DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-})" >>"$RECORD"
if [ "$1" = install ]; then
  for package in "$@"; do
    case $package in
      -*|install) ;;
      *) echo "$package" >>"$STATE/installed"; echo "Setting up $package ..." ;;
    esac
  done
else
  echo "Reading package lists... Done"
fi
''',
    "sudo": r'''
echo "sudo $*" >>"$RECORD"
exec "$@"
''',
    "id": r'''
[ "$1" = -u ] && { echo "${FAKE_UID:-0}"; exit 0; }
exec /usr/bin/id "$@"
''',
    "cmake": r'''
echo "cmake $*" >>"$RECORD"
preset=${@: -1}
if [ -f "$STATE/workflow-$preset" ]; then . "$STATE/workflow-$preset"; exit; fi
for step in configure build test; do echo "Executing workflow step 1 of 3: $step preset \"$preset\""; done
''',
}

PACKAGE_STUB = r'''#!/usr/bin/env bash
echo "scripts/package $*" >>"$RECORD"
[ -f "$STATE/package-fails" ] && { echo "package: the release build failed"; exit 1; }
mkdir -p "$3" && touch "$3/velpkknw-1.0.zip"
'''
CHECK_STUB = '''import os, sys
with open(os.environ["RECORD"], "a") as record:
    record.write("check_package " + " ".join(sys.argv[1:]) + "\\n")
'''

# A workflow whose test step fails two tests, as CTest reports them with --output-on-failure.
FAILING_TESTS = r'''
echo 'Executing workflow step 1 of 3: configure preset "win64"'
echo 'Executing workflow step 2 of 3: build preset "win64"'
echo 'Executing workflow step 3 of 3: test preset "win64"'
cat <<'CTEST'
      Start  2: forwarders_jump
 1/40 Test  #2: forwarders_jump .........................   Passed    0.31 sec
      Start 18: pin_dialog_windows
 2/40 Test #18: pin_dialog_windows ......................***Failed   31.12 sec
AssertionError: Tuples differ: (0, b'123', 3) != (0, b'1\xe923', 4)
      Start  7: Plants/IsolatedLoading.PlantedModuleIsNotLoaded/TokenOnlyOnPath
 3/40 Test  #7: Plants/IsolatedLoading.PlantedModuleIsNotLoaded/TokenOnlyOnPath ...***Timeout 300.02 sec

95% tests passed, 2 tests failed out of 40

The following tests FAILED:
	  7 - Plants/IsolatedLoading.PlantedModuleIsNotLoaded/TokenOnlyOnPath (Timeout)
	 18 - pin_dialog_windows (Failed)
Errors while running CTest
CTEST
exit 8
'''
FAILING_BUILD = r'''
echo 'Executing workflow step 1 of 3: configure preset "sanitize"'
echo 'Executing workflow step 2 of 3: build preset "sanitize"'
echo 'FAILED: tests/CMakeFiles/wrapper_tests.dir/harness_test.cpp.o'
exit 1
'''


class Tree:
    """A scratch checkout with copies of the two commands, the recorders first on PATH."""

    def __init__(self, case):
        self.root = tempfile.mkdtemp(prefix="commands-test-")
        case.addCleanup(shutil.rmtree, self.root, True)
        self.state = os.path.join(self.root, "state")
        self.bin = os.path.join(self.root, "bin")
        for directory in (self.state, self.bin, os.path.join(self.root, "scripts"),
                          os.path.join(self.root, "tests", "package")):
            os.makedirs(directory)
        for name in ("setup", "test"):
            shutil.copy(os.path.join(SCRIPTS, name), os.path.join(self.root, "scripts", name))
        for name, body in RECORDERS.items():
            self.write(os.path.join(self.bin, name), "#!/usr/bin/env bash\n" + body, executable=True)
        self.write(os.path.join(self.root, "scripts", "package"), PACKAGE_STUB, executable=True)
        self.write(os.path.join(self.root, "tests", "package", "check_package.py"), CHECK_STUB)
        self.record = os.path.join(self.root, "record")

    @staticmethod
    def write(path, text, executable=False):
        with open(path, "w") as f:
            f.write(text)
        if executable:
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    def workflow(self, preset, script):
        self.write(os.path.join(self.state, "workflow-" + preset), script)

    def installed(self):
        path = os.path.join(self.state, "installed")
        if not os.path.exists(path):
            return []
        with open(path) as installed:
            return installed.read().split()

    def run(self, command, *args, uid=0):
        """Runs scripts/COMMAND; returns (status, standard output, standard error, the recorded calls)."""
        if os.path.exists(self.record):
            os.remove(self.record)
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], RECORD=self.record,
                   STATE=self.state, FAKE_UID=str(uid))
        env.pop("DEBIAN_FRONTEND", None)  # only what the command itself sets
        env.pop("CTEST_PARALLEL_LEVEL", None)
        run = subprocess.run([os.path.join(self.root, "scripts", command)] + list(args), env=env, cwd=self.root,
                             capture_output=True, text=True, timeout=60)
        calls = []
        if os.path.exists(self.record):
            with open(self.record) as record:
                calls = record.read().splitlines()
        return run.returncode, run.stdout, run.stderr, calls

    def set_up_all(self):
        """Everything of 'all' installed, as after a first scripts/setup."""
        status, _, _, _ = self.run("setup", "all")
        assert status == 0


def apt_installs(calls):
    """The package lists of the recorded apt-get install calls, in order."""
    return [call.split(" (")[0].split()[4:] for call in calls if call.startswith("apt-get install")]


# What scripts/demo runs: the host preset's configure (CMake, Ninja, googletest) and build (g++), SoftHSM2 and
# its softhsm2-util, pkcs11-tool, and Python for the token and the pseudo-terminal helpers. Nothing else.
DEMO_PACKAGES = {"cmake", "ninja-build", "g++", "libgtest-dev", "python3", "softhsm2", "opensc"}
WINDOWS_ONLY = {"wine", "wine32:i386", "wine64", "g++-mingw-w64-i686", "g++-mingw-w64-x86-64-win32", "xvfb"}


class SetupTest(unittest.TestCase):
    def test_host_installs_what_the_demo_needs_and_nothing_of_windows(self):
        tree = Tree(self)
        status, out, err, calls = tree.run("setup", "host")
        self.assertEqual(status, 0, err)
        self.assertEqual(set(tree.installed()), DEMO_PACKAGES)
        self.assertFalse([call for call in calls if call.startswith("dpkg --add-architecture")],
                         "the i386 architecture is only for wine32")
        self.assertEqual([call.split()[1] for call in calls if call.startswith("apt-get")][0], "update")

    def test_each_group_is_named_with_why_before_apt_installs_it_with_its_progress(self):
        tree = Tree(self)
        status, out, err, calls = tree.run("setup", "all")
        self.assertEqual(status, 0, err)
        installs = apt_installs(calls)
        self.assertGreaterEqual(len(installs), 5, "one apt-get install per group")
        lines = out.splitlines()
        for packages in installs:
            first = lines.index("Setting up %s ..." % packages[0])
            heading = lines[first - 1]
            self.assertRegex(heading, r"^== setup: [a-z-]+, to .{12,}: " + re.escape(" ".join(packages)) + "$")
        for call in calls:
            if call.startswith("apt-get"):
                self.assertNotIn("-q", call.split(), "apt's progress is shown")
                self.assertTrue(call.endswith("(DEBIAN_FRONTEND=noninteractive)"), call)
        self.assertTrue(WINDOWS_ONLY <= set(tree.installed()))

    def test_i386_architecture_comes_before_the_package_lists_and_wine32(self):
        tree = Tree(self)
        tree.run("setup", "host")
        status, out, err, calls = tree.run("setup", "all")
        self.assertEqual(status, 0, err)
        order = [call for call in calls if call.startswith(("dpkg --add", "apt-get"))]
        self.assertEqual(order[0], "dpkg --add-architecture i386")
        self.assertTrue(order[1].startswith("apt-get update"))
        installed_twice = set(sum(apt_installs(calls), [])) & DEMO_PACKAGES
        self.assertFalse(installed_twice, "what host installed is not installed again")
        self.assertIn("wine32:i386", sum(apt_installs(calls), []))

    def test_second_run_says_in_one_line_that_there_is_nothing_to_do(self):
        for target in ("host", "package", "all"):
            with self.subTest(target):
                tree = Tree(self)
                tree.run("setup", target)
                status, out, err, calls = tree.run("setup", target)
                self.assertEqual(status, 0, err)
                self.assertEqual(len(out.splitlines()), 1, out)
                self.assertRegex(out, "nothing to do")
                self.assertFalse([call for call in calls if call.startswith(("apt-get", "sudo", "dpkg --add"))])

    def test_without_root_every_change_goes_through_sudo(self):
        tree = Tree(self)
        status, out, err, calls = tree.run("setup", "all", uid=1000)
        self.assertEqual(status, 0, err)
        changes = [call for call in calls if call.startswith("apt-get")]
        self.assertGreaterEqual(len(changes), 6)
        for change in changes:
            self.assertIn("sudo env DEBIAN_FRONTEND=noninteractive " + change.split(" (")[0], calls)
        self.assertIn("sudo dpkg --add-architecture i386", calls)

    def test_unknown_set_is_an_error_with_the_usage(self):
        tree = Tree(self)
        status, out, err, calls = tree.run("setup", "everything")
        self.assertEqual(status, 2)
        self.assertIn("usage: scripts/setup [host | package | all]", err)
        self.assertEqual(calls, [])


USAGE_FIRST_LINE = "usage: scripts/test [--preset NAME...]"


class TestCommandTest(unittest.TestCase):
    def summary(self, out):
        return out[out.rindex("== summary\n") + len("== summary\n"):]

    def test_help_prints_the_usage_and_runs_nothing(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag):
                tree = Tree(self)
                status, out, err, calls = tree.run("test", flag)
                self.assertEqual(status, 0, err)
                self.assertTrue(out.startswith(USAGE_FIRST_LINE + "\n"), out)
                for part in ("--preset NAME...", "host win32 win64 sanitize tsan", "build/logs/PRESET.log",
                             "-h, --help"):
                    self.assertIn(part, out)
                self.assertEqual(calls, [], "no set-up, build or test")
                self.assertFalse(os.path.exists(os.path.join(tree.root, "build")))

    def test_bad_arguments_are_an_error_with_the_usage(self):
        cases = [
            (["--preset", "win16"], "there is no preset 'win16'"),
            (["--preset", "host", "win16"], "there is no preset 'win16'"),
            (["--preset"], "--preset needs the name of a preset"),
            (["--preset", "--help"], "--preset needs the name of a preset"),
            (["--verbose"], "unknown argument '--verbose'"),
            (["host"], "unknown argument 'host'"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                tree = Tree(self)
                status, out, err, calls = tree.run("test", *args)
                self.assertEqual(status, 2)
                self.assertIn(said, err)
                self.assertIn(USAGE_FIRST_LINE, err)
                self.assertEqual(calls, [])

    def test_chosen_presets_run_alone_and_the_package_step_only_after_its_presets(self):
        tree = Tree(self)
        tree.set_up_all()
        status, out, err, calls = tree.run("test", "--preset", "win32", "host")
        self.assertEqual(status, 0, err)
        self.assertEqual([call for call in calls if call.startswith("cmake")],
                         ["cmake --workflow --preset host", "cmake --workflow --preset win32"])
        self.assertIn("dpkg-query -W -f=${db:Status-Status} wine32:i386", calls, "scripts/setup all ran first")
        self.assertFalse([call for call in calls if call.startswith(("scripts/package", "check_package"))])
        summary = self.summary(out)
        self.assertRegex(summary, r"(?m)^host +passed$")
        self.assertRegex(summary, r"(?m)^win64 +not run$")
        self.assertRegex(summary, r"(?m)^package +not run: it needs host win32 win64, and win64 did not run$")

    def test_all_presets_then_the_package_built_and_checked_with_the_three_trees(self):
        tree = Tree(self)
        tree.set_up_all()
        status, out, err, calls = tree.run("test")
        self.assertEqual(status, 0, err)
        self.assertEqual([call.split()[-1] for call in calls if call.startswith("cmake")], PRESETS)
        package = [call for call in calls if call.startswith(("scripts/package", "check_package"))]
        self.assertEqual(package, [
            "scripts/package --allow-dirty --out build/package-check",
            "check_package build/package-check/velpkknw-1.0.zip --win32-tree build/win32 --win64-tree build/win64 "
            "--host-tree build/host"])
        for step in PRESETS + ["package"]:
            self.assertRegex(self.summary(out), r"(?m)^%s +passed$" % step)

    def test_summary_names_each_failed_test_and_where_its_output_is(self):
        tree = Tree(self)
        tree.set_up_all()
        tree.workflow("win64", FAILING_TESTS)
        tree.workflow("sanitize", FAILING_BUILD)
        status, out, err, calls = tree.run("test")
        self.assertEqual(status, 1)
        self.assertEqual([call.split()[-1] for call in calls if call.startswith("cmake")], PRESETS,
                         "a failed preset stops no other")
        summary = self.summary(out).splitlines()
        log = "build/logs/win64.log"
        with open(os.path.join(tree.root, log)) as f:
            kept = f.read().splitlines()
        at = summary.index("win64      failed at test, the output in %s" % log)
        failed = summary[at + 1:at + 3]
        for entry, name in zip(failed, ["Plants/IsolatedLoading.PlantedModuleIsNotLoaded/TokenOnlyOnPath",
                                        "pin_dialog_windows"]):
            match = re.match(r"^    \d+ - (\S+) \((Timeout|Failed)\)  (\S+):(\d+)$", entry)
            self.assertIsNotNone(match, entry)
            self.assertEqual((match.group(1), match.group(3)), (name, log))
            result_line = kept[int(match.group(4)) - 1]
            self.assertRegex(result_line, r"Test +#\d+: %s \.+\*\*\*" % re.escape(name))
        self.assertIn("AssertionError: Tuples differ", "\n".join(kept), "the failed test's output is in the log")
        self.assertIn("sanitize   failed at build, the output in build/logs/sanitize.log", summary)
        self.assertIn("package    not run: win64 failed", summary)
        self.assertIn("tsan       passed", summary)
        self.assertFalse([call for call in calls if call.startswith("scripts/package")])

    def test_failed_package_step_names_its_log(self):
        tree = Tree(self)
        tree.set_up_all()
        tree.write(os.path.join(tree.state, "package-fails"), "")
        status, out, err, calls = tree.run("test")
        self.assertEqual(status, 1)
        self.assertIn("package    failed, the output in build/logs/package.log", self.summary(out))
        with open(os.path.join(tree.root, "build", "logs", "package.log")) as f:
            self.assertIn("package: the release build failed", f.read())


def main():
    global SCRIPTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--scripts", required=True)
    args, rest = parser.parse_known_args()
    SCRIPTS = os.path.abspath(args.scripts)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
