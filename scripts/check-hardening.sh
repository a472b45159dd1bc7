#!/bin/sh
# Reads built ELF files and fails unless they carry the hardening of an
# optimised build:
#   PIE         a DYN file with the PIE flag (programs only: files with a
#               program interpreter)
#   RELRO       a GNU_RELRO segment
#   BIND_NOW    BIND_NOW, FLAGS BIND_NOW or FLAGS_1 NOW
#   stack       __stack_chk_fail imported (-fstack-protector-strong)
#   fortify     a fortified __*_chk function imported (-D_FORTIFY_SOURCE=2)
# Fortification leaves a trace only where a call has a buffer of known size,
# which a small program may not have: it counts for the files together, and
# a file without such a call is named but does not fail.
#   scripts/check-hardening.sh FILE...
set -eu
[ $# -gt 0 ] || { echo "usage: check-hardening.sh FILE..." >&2; exit 2; }

failed=0
fortified=0
for file in "$@"; do
  header=$(readelf -h "$file" 2>&1) || { echo "$file: not an ELF file" >&2; failed=1; continue; }
  segments=$(readelf -lW "$file")
  dynamic=$(readelf -dW "$file")
  imports=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
  found=""
  missing=""

  if echo "$segments" | grep -q 'Requesting program interpreter'; then
    if echo "$header" | grep -Eq 'Type:[[:space:]]+DYN' &&
       echo "$dynamic" | grep -Eq '\(FLAGS_1\).*[[:space:]]PIE'; then
      found="$found PIE"
    else
      missing="$missing PIE"
    fi
  fi
  if echo "$segments" | grep -q 'GNU_RELRO'; then
    found="$found RELRO"
  else
    missing="$missing RELRO"
  fi
  if echo "$dynamic" | grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*[[:space:]]NOW'; then
    found="$found BIND_NOW"
  else
    missing="$missing BIND_NOW"
  fi
  if echo "$imports" | grep -qx '__stack_chk_fail'; then
    found="$found stack-protector"
  else
    missing="$missing stack-protector"
  fi
  if echo "$imports" | grep -Eqx '__[a-z0-9_]+_chk'; then
    found="$found fortify"
    fortified=1
  else
    found="$found (no fortified call)"
  fi

  if [ -n "$missing" ]; then
    echo "$file: hardening missing:$missing" >&2
    failed=1
  else
    echo "$file:$found"
  fi
done
if [ "$fortified" -eq 0 ]; then
  echo "check-hardening: no file imports a fortified __*_chk function" >&2
  failed=1
fi
exit $failed
