"""Threads over SoftHSM2: held_session_threads (a C++ client, so that its threads really overlap)
opens, writes and closes sessions on three tokens from several threads, in a fresh process per run,
directly on SoftHSM2 and through the wrapper. No run may crash or see a step fail on either route.

usage: held_session_threads.py WRAPPER DRIVER [--runs N] [--threads N] [--rounds N]
"""
import argparse
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import SO_PIN, USER_PIN, TokenEnvironment, run_checks  # noqa: E402

EXTRA_LABELS = ["second token", "third token"]


def describe(returncode):
    if returncode < 0:
        return f"killed by {signal.Signals(-returncode).name}"
    return f"exit {returncode}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("wrapper")
    parser.add_argument("driver")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=300)
    options = parser.parse_args()

    with TokenEnvironment(options.wrapper) as env:
        for label in EXTRA_LABELS:
            subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", label, "--pin", USER_PIN,
                            "--so-pin", SO_PIN], check=True, stdout=subprocess.DEVNULL)

        def runs_without_crash_or_failure(module):
            def check():
                outcomes = []
                for _ in range(options.runs):
                    run = subprocess.run([options.driver, module, str(options.threads), str(options.rounds)],
                                         capture_output=True, text=True, timeout=120)
                    if run.returncode != 0:
                        outcomes.append(f"{describe(run.returncode)}: {run.stdout.strip()} {run.stderr.strip()}")
                print(f"{module}: {options.runs - len(outcomes)} of {options.runs} runs clean")
                assert not outcomes, "\n".join(outcomes)
            return check

        run_checks([("directly on SoftHSM2", runs_without_crash_or_failure(env.softhsm)),
                    ("through the wrapper", runs_without_crash_or_failure(env.wrapper))])


if __name__ == "__main__":
    main()
