#!/usr/bin/env bash
# The wrapper registered with p11-kit beside the token module's own registration, as the README tells:
# while the token module is registered too, p11-kit's proxy shows the token twice and a client's write
# goes to the token module's own slot, past the wrapper; with that registration disabled by a file of
# the same name, the token shows once, through the wrapper, and a private write is logged in for.
# usage: p11_kit_registration.sh WRAPPER FAKE_DIALOG
source "$(dirname "$0")/common.sh"
make_token_environment "$1" "$2"

registration=/usr/share/p11-kit/modules/softhsm2.module
[ -f "$registration" ] || fail "SoftHSM2's own p11-kit registration $registration is missing"
proxy=""
for candidate in /usr/lib/x86_64-linux-gnu/p11-kit-proxy.so /usr/lib/x86_64-linux-gnu/libp11-kit.so.0; do
  [ -f "$candidate" ] && { proxy=$candidate; break; }
done
[ -n "$proxy" ] || fail "p11-kit's proxy module not found"

# p11-kit reads no user configuration for root, so the clients run as nobody with a home of their own.
home="$work/home"
mkdir -p "$home/.config/pkcs11/modules"
printf 'module: %s\n' "$wrapper" >"$home/.config/pkcs11/modules/velpkknw.module"
# Another module registered beside them, as on a machine with OpenSC or tpm2-pkcs11: the fake token, whose
# slots the proxy shows too and which the counts below must leave out.
other_token=$(dirname "$2")/velpkkn1.so
[ -f "$other_token" ] || fail "the fake token module $other_token is missing"
printf 'module: %s\n' "$other_token" >"$home/.config/pkcs11/modules/other-token.module"
echo "note" >"$work/note.txt"
chmod -R a+rwX "$work"
as_user() {
  local prefix=()
  [ "$(id -u)" -eq 0 ] && prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  "${prefix[@]}" env HOME="$home" SOFTHSM2_CONF="$SOFTHSM2_CONF" FAKE_DIALOG_SCRIPT="pin:$user_pin" \
    FAKE_DIALOG_RECORD="$work/record" "$@"
}
# Only the slots of this test's own token count: the machine may have other modules registered (OpenSC,
# tpm2-pkcs11, ...), whose slots the proxy shows as well.
slots() { as_user pkcs11-tool --module "$1" --list-slots 2>/dev/null | grep -c '^ *token label *: wrapper check$' || true; }
write_private() {
  rm -f "$work/record"
  as_user pkcs11-tool --module "$proxy" --write-object "$work/note.txt" --type data --label "$1" --private 2>&1 || true
}

alone=$(slots "$wrapper")
[ "$alone" -ge 1 ] || fail "no slot of the test's token through the wrapper itself"

# Both registered: every slot twice, and the write meets the token module's own slot first.
[ "$(slots "$proxy")" -eq $((2 * alone)) ] || fail "with both registered the proxy shows the test's token in $(slots "$proxy") slots, not $((2 * alone))"
out=$(write_private both)
echo "$out" | grep -q CKR_USER_NOT_LOGGED_IN || fail "with both registered the write did not bypass the wrapper: $out"
[ ! -s "$work/record" ] || fail "with both registered the wrapper was asked: $(cat "$work/record")"

# The token module's registration disabled for every program: the wrapper's slots only, and it logs in.
printf 'enable-in:\n' >"$home/.config/pkcs11/modules/$(basename "$registration")"
chmod a+r "$home/.config/pkcs11/modules/$(basename "$registration")"
[ "$(slots "$proxy")" -eq "$alone" ] || fail "with the token's registration disabled the proxy shows the test's token in $(slots "$proxy") slots, not $alone"
out=$(write_private through)
echo "$out" | grep -q "Created Data Object" || fail "the write through the wrapper failed: $out"
grep -q 'prompt label="wrapper check"' "$work/record" || fail "the wrapper did not ask for the PIN"
echo "p11-kit: the token shows once, through the wrapper, once its own registration is disabled"
