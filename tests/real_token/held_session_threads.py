"""Threads over SoftHSM2: held_session_threads (a C++ client, so that its threads really overlap)
opens, writes and closes sessions on three tokens from several threads, in a fresh process per run,
directly on SoftHSM2 and through the wrapper; and again with one more thread that keeps the third token
to itself and closes all of its sessions round after round. No run may crash or see a step fail on
either route.

usage: held_session_threads.py WRAPPER DIALOG --driver DRIVER [--runs N] [--threads N] [--rounds N]
"""
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def describe(returncode):
    if returncode < 0:
        return f"killed by {signal.Signals(-returncode).name}"
    return f"exit {returncode}"


def add_arguments(parser):
    parser.add_argument("--driver", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=300)


class HeldSessionThreads(common.RealTokenTest):
    extra_tokens = (("second token", common.USER_PIN), ("third token", common.USER_PIN))

    def runs_without_crash_or_failure(self, module, *extra):
        options = common.ARGS
        outcomes = []
        for _ in range(options.runs):
            run = subprocess.run([options.driver, module, str(options.threads), str(options.rounds), *extra],
                                 capture_output=True, text=True, timeout=120)
            if run.returncode != 0:
                outcomes.append(f"{describe(run.returncode)}: {run.stdout.strip()} {run.stderr.strip()}")
        print(f"{module}: {options.runs - len(outcomes)} of {options.runs} runs clean")
        self.assertFalse(outcomes, "\n".join(outcomes))

    def test_directly_on_softhsm2(self):
        self.runs_without_crash_or_failure(self.softhsm)

    def test_through_the_wrapper(self):
        self.runs_without_crash_or_failure(self.wrapper)

    def test_close_all_from_another_thread_directly_on_softhsm2(self):
        self.runs_without_crash_or_failure(self.softhsm, "closer")

    def test_close_all_from_another_thread_through_the_wrapper(self):
        self.runs_without_crash_or_failure(self.wrapper, "closer")


if __name__ == "__main__":
    common.main(add_arguments)
