#!/usr/bin/env bash
# Real clients see the same token through the wrapper as directly on SoftHSM2: the same slot list,
# mechanism list and a sign/verify round, and p11tool lists the token through it.
# usage: pass_through.sh WRAPPER
source "$(dirname "$0")/common.sh"
make_token_environment "$1"

direct() { pkcs11-tool --module "$softhsm" "$@"; }
wrapped() { pkcs11-tool --module "$wrapper" "$@"; }

[ "$(direct -L)" = "$(wrapped -L)" ] || fail "slot lists differ"
[ "$(direct -M)" = "$(wrapped -M)" ] || fail "mechanism lists differ"
wrapped -I | grep -q "Automatic Login Cryptoki Wrapper" || fail "library description not replaced"
[ "$(direct -I | grep -v Library)" = "$(wrapped -I | grep -v Library)" ] || fail "C_GetInfo fields differ"

direct --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --id 51 --label signer >/dev/null
head -c 1000 /dev/urandom >"$work/data"
for signer in direct wrapped; do
  $signer --login --pin "$user_pin" --sign --id 51 --mechanism SHA256-RSA-PKCS \
    -i "$work/data" -o "$work/sig.$signer" >/dev/null 2>&1 || fail "$signer sign"
done
cmp -s "$work/sig.direct" "$work/sig.wrapped" || fail "RSA PKCS#1 v1.5 signatures differ"
for verifier in direct wrapped; do
  $verifier --login --pin "$user_pin" --verify --id 51 --mechanism SHA256-RSA-PKCS -i "$work/data" \
    --signature-file "$work/sig.wrapped" 2>&1 | grep -q "Signature is valid" || fail "$verifier verify"
done
printf 'x' >>"$work/data"
wrapped --login --pin "$user_pin" --verify --id 51 --mechanism SHA256-RSA-PKCS -i "$work/data" \
  --signature-file "$work/sig.wrapped" 2>&1 | grep -q "Signature is valid" && fail "a changed message verified"

p11tool --provider "$wrapper" --list-tokens 2>/dev/null | grep -q "wrapper check" || fail "p11tool lists no token"
[ "$(p11tool --provider "$softhsm" --list-tokens 2>/dev/null)" = \
  "$(p11tool --provider "$wrapper" --list-tokens 2>/dev/null)" ] || fail "p11tool token lists differ"
echo "pass-through over SoftHSM2: 1 passed, 0 failed"
