#!/usr/bin/env bash
# scripts/demo runs unattended, with no controlling terminal and nothing on standard input, and leaves its
# private data object on the token; the token is read back with SoftHSM2 itself, without the wrapper.
# usage: demo_test.sh DEMO WRAPPER DIALOG
set -euo pipefail
demo=$1
wrapper=$2
dialog=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "---- demo output" >&2
  cat "$work/log" >&2
  exit 1
}

setsid --wait "$demo" --keep "$work/demo" --wrapper "$wrapper" --dialog "$dialog" </dev/null >"$work/log" 2>&1 ||
  fail "the demo ended with status $?"
grep -q 'pkcs11-tool wants to use the token "Demo token"' "$work/log" || fail "the wrapper never asked for the PIN"
grep -q 'typed the demo PIN' "$work/log" || fail "the demo did not answer the prompt"

softhsm=$(python3 "$(dirname "$0")/../support/softhsm.py" library) || fail "no SoftHSM2"
export SOFTHSM2_CONF=$work/demo/softhsm2.conf  # where the fixture keeps it
direct() { pkcs11-tool --module "$softhsm" "$@"; }

direct --list-objects --type data 2>/dev/null | grep "demo note" >/dev/null &&
  fail "the object is visible without a login"
direct --login --pin 1234 --list-objects --type data 2>/dev/null | grep "label: *'demo note'" >/dev/null ||
  fail "no object 'demo note' on the token"
direct --login --pin 1234 --read-object --type data --label "demo note" -o "$work/value" >/dev/null 2>&1 ||
  fail "cannot read the object back"
cmp -s "$work/value" "$work/demo/note.txt" || fail "the object does not hold the demo's note"
echo "demo: the private object is on the token"
