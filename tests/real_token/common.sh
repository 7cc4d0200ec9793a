# Shared by the real-token shell checks: the SoftHSM2 fixture of tests/support/softhsm.py, a token in a
# temporary directory (never the user's) and the wrapper beside SoftHSM2 under the token module's name.
set -euo pipefail

# usage: make_token_environment WRAPPER [DIALOG]
# Sets work (removed on exit), wrapper, softhsm and user_pin, and exports SOFTHSM2_CONF.
make_token_environment() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  user_pin=246813
  local assignments
  assignments=$(python3 "$(dirname "${BASH_SOURCE[0]}")/../support/softhsm.py" token "$work" "wrapper check" \
    "$user_pin" 97531246 --wrapper "$1" ${2:+--dialog "$2"})
  eval "$assignments"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
