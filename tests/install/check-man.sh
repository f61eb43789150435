#!/usr/bin/env bash
# check-man.sh PAGE PROGRAM: PAGE formats with groff without a warning, no
# placeholder of its template is left, and every option PROGRAM --help
# lists appears in it (written as roff writes a hyphen, \-).
set -uo pipefail
page=$1 prog=$2
if ! command -v groff >/dev/null; then
  echo "SKIP: no groff (scripts/setup-machine.sh installs groff-base)"
  exit 77
fi
status=0
warnings=$(groff -ww -man -Tutf8 -z "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "$page: groff warns:"
  echo "$warnings"
  status=1
fi
if grep -n '@[A-Za-z_]*@' "$page"; then
  echo "$page: a placeholder was left unfilled"
  status=1
fi
# The option column of the usage text: "  -q, --quiet   text" gives -q and
# --quiet, "  --stub x86   text" gives --stub.
help=$("$prog" --help) || { echo "$prog --help failed"; exit 1; }
options=$(printf '%s\n' "$help" | sed -n 's/^  \(-[^ ].*\)$/\1/p' | sed 's/   .*//' |
          tr ',' '\n' | awk '$1 ~ /^-/ {print $1}' | sort -u)
[ -n "$options" ] || { echo "no options found in $prog --help"; exit 1; }
for o in $options; do
  if ! grep -qF -- "${o//-/\\-}" "$page"; then
    echo "$page: $prog --help lists $o, which the page does not describe"
    status=1
  fi
done
exit $status
