#!/usr/bin/env bash
# The wrapper put where clients look for modules as a symbolic link to its real file, as a deployer does
# (/usr/lib/pkcs11/velpkknw.so -> /opt/velpkknw/velpkknw.so): it takes SoftHSM2 and the PIN dialog module
# from beside its real file, not from beside the link, where a copy of the wrapper lies under the token
# module's name. A client writes a private object through the link without logging in; the wrapper asks
# for the PIN and the object is on the token.
# usage: symlinked_wrapper.sh WRAPPER FAKE_DIALOG
source "$(dirname "$0")/common.sh"
make_token_environment "$1" "$2"

links="$work/lib/pkcs11"
mkdir -p "$links"
ln -s "$wrapper" "$links/velpkknw.so"
cp "$wrapper" "$links/velpkkn1.so"
echo "note" >"$work/note.txt"

out=$(FAKE_DIALOG_SCRIPT="pin:$user_pin" FAKE_DIALOG_RECORD="$work/record" \
  pkcs11-tool --module "$links/velpkknw.so" --write-object "$work/note.txt" --type data \
  --label "through the link" --private 2>&1) || fail "the write through the link failed: $out"
echo "$out" | grep -q "Created Data Object" || fail "no object written through the link: $out"
grep -q 'prompt label="wrapper check"' "$work/record" || fail "the wrapper did not ask for the PIN: $(cat "$work/record")"
listed=$(pkcs11-tool --module "$softhsm" --login --pin "$user_pin" --list-objects --type data 2>&1)
echo "$listed" | grep -q "through the link" || fail "the object is not on the token: $listed"
echo "symlinked wrapper: the modules beside its real file, a private object written through the link"
