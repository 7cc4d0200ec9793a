#!/usr/bin/env bash
# velpkknw-setup as the zip's user runs it, against SoftHSM2, in a mount namespace of its own whose /etc and
# /var/lib are copies: token (the path a user types, which SoftHSM2's own p11-kit registration names through
# a link), then p11-kit's proxy shows the token once and writes a private object through the wrapper; nss
# into a database that does not exist yet; every step again (nothing changes); the errors; remove, after
# which both trees are as before; status in each state.
# usage: setup_in_namespace.sh LINUX_FOLDER FAKE_DIALOG OTHER_TOKEN_MODULE   (as root)
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: a mount namespace needs root" >&2; exit 77; }
  exec unshare -m --propagation private bash "$0" --inside "$@"
fi
shift
folder=$1 fake_dialog=$2 other_token=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Private copies of /etc (p11-kit's folders) and /var/lib (the set-up's record), seen by this process only.
cp -a /etc "$work/etc"
mkdir "$work/var-lib"
mount --bind "$work/etc" /etc
mount --bind "$work/var-lib" /var/lib

# The zip route: the Linux folder in /opt/velpkknw's place; the scripted dialog answers the prompt.
install_dir=$work/opt/velpkknw
mkdir -p "$install_dir"
cp -a "$folder"/. "$install_dir"/
cp "$fake_dialog" "$install_dir/veldlkn1.so"
setup=$install_dir/velpkknw-setup
user_pin=246813
eval "$(python3 "$here/../support/softhsm.py" token "$work/softhsm" "setup check" "$user_pin" 97531246)"
export FAKE_DIALOG_SCRIPT="pin:$user_pin" FAKE_DIALOG_RECORD="$work/record"
proxy=/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so
[ -f "$proxy" ] || fail "p11-kit's proxy $proxy is missing"

tree() {
  (cd "$1" && find . -printf '%p %y %m %l\n' | sort && find . -type f -print0 | sort -z | xargs -0r sha256sum)
}
snapshot() { { tree /etc; tree /var/lib; tree "$install_dir"; } >"$work/$1"; }
# A terminal, so that velpkknw-check finds a place for the prompt as in an administrator's session.
on_terminal() { script -qec "$(printf '%q ' "$@")" /dev/null | tr -d '\r'; }
step() {
  local name=$1 expected=$2
  shift 2
  set +e
  output=$("$@" 2>&1)
  status=$?
  set -e
  printf '== %s (exit %s)\n%s\n' "$name" "$status" "$output"
  [ "$status" -eq "$expected" ] || fail "$name: exit $status, not $expected"
}
expect() { grep -qE -- "$1" <<<"$output" || fail "$2: no line matching '$1'"; }
our_slots() { pkcs11-tool --module "$proxy" --list-slots 2>/dev/null | grep -c '^ *token label *: setup check$' || true; }

snapshot before
step "status, nothing set up" 0 "$setup" status
expect '^token module: none' "status before"
expect '^p11-kit: the wrapper is not registered' "status before"
[ "$(our_slots)" -eq 1 ] || fail "before the set-up the proxy shows the token $(our_slots) times, not once (SoftHSM2's own registration)"

step "token" 0 on_terminal "$setup" token /usr/lib/softhsm/libsofthsm2.so
expect "linking $install_dir/velpkkn1.so to the token module /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so" "token"
expect "making the folder /etc/pkcs11/modules" "token"
expect "writing /etc/pkcs11/modules/velpkknw.module" "token"
expect "switching the token module's own p11-kit registration off: writing /etc/pkcs11/modules/softhsm2.module" "token"
expect '^the set-up works' "token (the checker)"
grep -qx "module: $install_dir/velpkknw.so" /etc/pkcs11/modules/velpkknw.module || fail "velpkknw.module names no wrapper"
[ "$(ls -A /etc/pkcs11/modules)" = "$(printf 'softhsm2.module\nvelpkknw.module')" ] ||
  fail "p11-kit's folder holds more than the two module files: $(ls -A /etc/pkcs11/modules)"
snapshot after-token

step "status, token set up" 0 "$setup" status
expect "^token module: $install_dir/velpkkn1.so -> /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so" "status"
expect '^p11-kit: the wrapper is registered in /etc/pkcs11/modules/velpkknw.module' "status"
expect "softhsm2.module is switched off" "status"

[ "$(our_slots)" -eq 1 ] || fail "after the set-up the proxy shows the token $(our_slots) times, not once"
echo "note" >"$work/note.txt"
rm -f "$work/record"
step "a private write through the proxy" 0 pkcs11-tool --module "$proxy" --write-object "$work/note.txt" \
  --type data --label "through the proxy" --private
expect "Created Data Object" "the write"
grep -q 'prompt label="setup check"' "$work/record" || fail "the wrapper did not ask for the PIN: $(cat "$work/record" 2>&1)"
pkcs11-tool --module "$softhsm" --login --pin "$user_pin" --list-objects --type data 2>/dev/null |
  grep -q "through the proxy" || fail "the token holds no object 'through the proxy'"

step "token again" 0 on_terminal "$setup" token /usr/lib/softhsm/libsofthsm2.so
expect "links to /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so already" "token again"
expect "/etc/pkcs11/modules/velpkknw.module is in place already" "token again"
step "token, no token module" 1 "$setup" token /etc/passwd
expect "error: /etc/passwd is no token module: it is no shared library" "no token module"
step "token, another module" 1 "$setup" token "$other_token"
expect "error: the wrapper is set up for /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so already \(/var/lib/velpkknw/setup.json\): run 'velpkknw-setup remove' first" "another module"
snapshot after-errors
diff "$work/after-token" "$work/after-errors" || fail "a step again, or a refused one, changed the trees"

database=$work/profiles/fresh/nssdb
step "nss, a database that does not exist" 0 "$setup" nss "$database"
expect "making the folder $work/profiles" "nss"
expect "making an empty NSS database in $database" "nss"
expect "registering the wrapper $install_dir/velpkknw.so in the NSS database $database" "nss"
certutil -U -d "sql:$database" | grep -q "token: setup check" || fail "certutil -U lists no token 'setup check': $(certutil -U -d "sql:$database")"
step "nss again" 0 "$setup" nss "$database"
expect "the wrapper is registered in $database already" "nss again"
step "status, token and nss set up" 0 "$setup" status
expect "^nss: $database has the wrapper registered" "status"

step "remove" 0 "$setup" remove
expect "deleting the wrapper from the NSS database $database" "remove"
expect "deleting the folder /etc/pkcs11$" "remove"
expect "deleting the link $install_dir/velpkkn1.so" "remove"
[ ! -e "$work/profiles" ] || fail "remove left $work/profiles, which nss made"
snapshot after-remove
diff "$work/before" "$work/after-remove" || fail "after remove the trees differ from before"
step "remove again" 0 "$setup" remove
expect "nothing to remove" "remove again"
step "status, removed" 0 "$setup" status
expect '^token module: none' "status after"
[ "$(our_slots)" -eq 1 ] || fail "after remove the proxy shows the token $(our_slots) times, not once"

# What is the administrator's stops the step before any change, naming the file and the fix.
mkdir -p /etc/pkcs11/modules
printf 'module: /usr/lib/softhsm/libsofthsm2.so\n' >/etc/pkcs11/modules/my-token.module
snapshot admin-registration
step "token, the administrator's own registration of it" 1 "$setup" token /usr/lib/softhsm/libsofthsm2.so
expect "error: /etc/pkcs11/modules/my-token.module registers the token module with p11-kit beside the wrapper, so the token would show twice: add the line 'enable-in:' to it" "an administrator's registration"
snapshot after-admin-registration
diff "$work/admin-registration" "$work/after-admin-registration" || fail "the refused step changed the trees"
rm -r /etc/pkcs11
cp "$softhsm" "$install_dir/velpkkn1.so"
step "token, a token module file of the administrator's beside the wrapper" 1 "$setup" token /usr/lib/softhsm/libsofthsm2.so
expect "error: $install_dir/velpkkn1.so is there already and is not a link to /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so: move it away" "an administrator's file"
[ ! -e /etc/pkcs11 ] && [ ! -e /var/lib/velpkknw ] || fail "the refused step made files"
rm "$install_dir/velpkkn1.so"
echo "velpkknw-setup: token, nss, the errors, remove and status all as they should be"
