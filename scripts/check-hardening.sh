#!/bin/sh
# Reads built ELF files and fails unless each carries the hardening of an
# optimised build:
#   PIE         a DYN file with the PIE flag (programs only)
#   RELRO       a GNU_RELRO segment
#   BIND_NOW    BIND_NOW, or FLAGS BIND_NOW, or FLAGS_1 NOW
#   stack       __stack_chk_fail imported (-fstack-protector-strong)
#   fortify     a fortified __*_chk function imported (-D_FORTIFY_SOURCE)
# A file with a program interpreter is a program; one without is a shared
# object, for which PIE does not apply.
#   scripts/check-hardening.sh FILE...
set -eu
[ $# -gt 0 ] || { echo "usage: check-hardening.sh FILE..." >&2; exit 2; }

failed=0
for file in "$@"; do
  header=$(readelf -h "$file") || { echo "$file: not an ELF file" >&2; failed=1; continue; }
  segments=$(readelf -lW "$file")
  dynamic=$(readelf -dW "$file")
  imports=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
  missing=""

  checked="RELRO, BIND_NOW, stack protector, fortified calls"
  if echo "$segments" | grep -q 'Requesting program interpreter'; then
    checked="PIE, $checked"
    echo "$header" | grep -Eq 'Type:[[:space:]]+DYN' &&
      echo "$dynamic" | grep -Eq '\(FLAGS_1\).*[[:space:]]PIE' || missing="$missing PIE"
  fi
  echo "$segments" | grep -q 'GNU_RELRO' || missing="$missing RELRO"
  echo "$dynamic" | grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*[[:space:]]NOW' ||
    missing="$missing BIND_NOW"
  echo "$imports" | grep -qx '__stack_chk_fail' || missing="$missing stack-protector"
  echo "$imports" | grep -Eqx '__[a-z0-9_]+_chk' || missing="$missing fortify"

  if [ -n "$missing" ]; then
    echo "$file: hardening missing:$missing" >&2
    failed=1
  else
    echo "$file: $checked"
  fi
done
exit $failed
