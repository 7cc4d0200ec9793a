# Shared by the real-token checks: a SoftHSM2 token in a temporary directory (never the user's) and
# a module directory with the wrapper beside SoftHSM2 under the token module's file name.
set -euo pipefail

# usage: make_token_environment WRAPPER [DIALOG]
make_token_environment() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/tokens" "$work/modules"
  printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" \
    >"$work/softhsm2.conf"
  export SOFTHSM2_CONF="$work/softhsm2.conf"
  softhsm=$(find_softhsm)
  cp "$1" "$work/modules/velpkknw.so"
  cp "$softhsm" "$work/modules/velpkkn1.so"
  if [ $# -ge 2 ]; then cp "$2" "$work/modules/veldlkn1.so"; fi
  wrapper="$work/modules/velpkknw.so"
  user_pin=246813
  softhsm2-util --init-token --free --label "wrapper check" --pin "$user_pin" --so-pin 97531246 >/dev/null
}

find_softhsm() {
  for candidate in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
    [ -f "$candidate" ] && { echo "$candidate"; return; }
  done
  echo "libsofthsm2.so not found" >&2
  return 1
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
