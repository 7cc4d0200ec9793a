#!/usr/bin/env bash
# The NSS steps of INSTALL.txt (Firefox, Thunderbird, Chromium on Linux) on a database of their own:
# modutil -add registers the wrapper, NSS loads it and sees the token through it, and modutil -delete
# takes it away again.
# usage: nss_registration.sh WRAPPER FAKE_DIALOG
source "$(dirname "$0")/common.sh"
make_token_environment "$1" "$2"
command -v modutil >/dev/null || fail "modutil not found: scripts/setup installs libnss3-tools"

db="$work/nssdb"
mkdir -p "$db"
certutil -N -d "sql:$db" --empty-password
out=$(modutil -dbdir "sql:$db" -add velpkknw -libfile "$wrapper" -force 2>&1) || fail "modutil -add: $out"
listed=$(modutil -dbdir "sql:$db" -list velpkknw 2>&1) || fail "modutil -list: $listed"
echo "$listed" | grep -q "Description: Automatic Login Cryptoki Wrapper" || fail "NSS does not see the wrapper: $listed"
echo "$listed" | grep -q "Token Name: wrapper check" || fail "NSS sees no token through the wrapper: $listed"
out=$(modutil -dbdir "sql:$db" -delete velpkknw -force 2>&1) || fail "modutil -delete: $out"
modutil -dbdir "sql:$db" -list 2>&1 | grep -q velpkknw && fail "the wrapper is still registered after -delete"
echo "NSS: modutil registers the wrapper, NSS lists the token through it, and -delete removes it"
