#!/usr/bin/env bash
# Every forwarded function of the win32 library compiles to a jump: it loads the token table pointer
# from moduleState.tokenFunctions and ends in an indirect jmp through the entry of its own index
# (2 + 4 * index), with no call, no return, no branch and no frame of its own on the way. After the
# jmp only alignment padding may follow.
#
# Usage: forwarders_jump.sh <velpkknw.dll> <include/cryptoki_functions.h> [objdump]
# nm is taken from beside objdump (i686-w64-mingw32-objdump by default).
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <velpkknw.dll> <cryptoki_functions.h> [objdump]" >&2
  exit 2
fi
dll=$1
list=$2
objdump=${3:-i686-w64-mingw32-objdump}
nm=${objdump%objdump}nm

# "index name" of each forwarded function, from the one list of the 68.
mapfile -t forwarded < <(grep -oE 'X\([0-9]+, C_[A-Za-z]+, FORWARDED' "$list" |
  sed -E 's/^X\(([0-9]+), (C_[A-Za-z]+), FORWARDED$/\1 \2/')
if [ "${#forwarded[@]}" -ne 56 ]; then
  echo "not ok: expected 56 forwarded functions in $list, found ${#forwarded[@]}"
  exit 1
fi

# tokenFunctions is the second 32-bit field of moduleState.
state=$("$nm" "$dll" | awk '$3 == "_moduleState" { print $1 }')
if [ -z "$state" ]; then
  echo "not ok: no _moduleState symbol in $dll"
  exit 1
fi
token_functions=$(printf '0x%x' $((16#$state + 4)))

disassembly=$(mktemp)
trap 'rm -f "$disassembly"' EXIT
"$objdump" -d --no-show-raw-insn "$dll" >"$disassembly"

# Instructions the assembler places after a function to align the next one.
padding='^(nop|nopw .*|nopl .*|xchg %ax,%ax|int3|data16 .*|cs nopw .*'
padding+='|lea 0x0\(%e[sd]i(,%eiz,1)?\),%e[sd]i|mov %e[sd]i,%e[sd]i)$'

failures=0
for entry in "${forwarded[@]}"; do
  index=${entry%% *}
  name=${entry##* }
  offset=$(printf '0x%x' $((2 + 4 * index)))
  # The function's instructions, whitespace folded: "mov 0x64187030,%eax".
  mapfile -t body < <(awk -v label="<_${name}>:" '
      $2 == label { inside = 1; next }
      inside && NF == 0 { exit }
      inside { sub(/^[^\t]*\t/, ""); gsub(/[ \t]+/, " "); sub(/ $/, ""); print }' "$disassembly")
  reason=""
  if [ "${#body[@]}" -eq 0 ]; then
    reason="not found in the disassembly"
  else
    jump=-1
    for i in "${!body[@]}"; do
      if [[ ${body[$i]} == jmp* ]]; then
        jump=$i
        break
      fi
    done
    if [ "$jump" -lt 0 ]; then
      reason="no jmp"
    elif [[ ${body[$jump]} != "jmp *${offset}(%e"??")" ]]; then
      reason="ends in '${body[$jump]}', not an indirect jmp through entry $index at $offset"
    else
      loaded=no
      for ((i = 0; i < jump; ++i)); do
        instruction=${body[$i]}
        case $instruction in
          call* | ret* | push* | j* | "sub "*",%esp" | enter* | leave*)
            reason="'$instruction' before the jmp"
            break
            ;;
        esac
        [[ $instruction == "mov ${token_functions},%e"?? ]] && loaded=yes
      done
      if [ -z "$reason" ] && [ "$loaded" != yes ]; then
        reason="does not load tokenFunctions (${token_functions})"
      fi
      for ((i = jump + 1; i < ${#body[@]}; ++i)); do
        if [ -z "$reason" ] && ! [[ ${body[$i]} =~ $padding ]]; then
          reason="'${body[$i]}' after the jmp"
        fi
      done
    fi
  fi
  if [ -n "$reason" ]; then
    echo "not ok $name: $reason"
    printf '    %s\n' "${body[@]}"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures of ${#forwarded[@]} forwarders are not a single indirect jump"
  exit 1
fi
echo "all ${#forwarded[@]} forwarders end in an indirect jump through their own entry"
