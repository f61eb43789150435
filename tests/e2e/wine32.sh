#!/usr/bin/env bash
# Runs a program of the i686 cross build under 32-bit Wine (the 32-bit
# loader, under qemu-i386 where the kernel cannot run it) in the suite's
# Wine environment, which scripts/wine-env.sh starts if CTest's fixture has
# not. Exits with the program's status; a program that is not built skips
# the test (status 77).
#
#   tests/e2e/wine32.sh PROGRAM.exe [ARG...]
set -u
program=$1
shift
if [ ! -f "$program" ]; then
    echo "skipped: no $program (build the i686 cross build first: make x86)"
    exit 77
fi
exec "$(dirname "$0")/../../scripts/wine-env.sh" run /usr/lib/wine/wine "$program" "$@"
