#!/usr/bin/env bash
# The main job, shown end to end: make a package from a folder with
# pellor-pack, run it under Wine as a user would, and show what happened: the
# files setup.exe found beside it, its command line, the clean-up and the
# exit status. Run through `make demo`, which builds it all and starts Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
wine=${PELLOR_WINE:-/usr/lib/wine/wine64}
win_build=build/x64/tests/e2e/win
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/app" "$demo/tmp"

# The application: our test setup.exe, which reports what it sees, and two
# files for it to find.
cp "$win_build/fake_setup.exe" "$demo/app/setup.exe"
printf 'exit 0\n' > "$demo/app/mode.txt"
printf 'Thanks for trying Pellor.\r\n' > "$demo/app/readme.txt"
head -c 300000 /usr/share/common-licenses/GPL-3 > "$demo/app/license.txt" 2>/dev/null || seq 1 50000 > "$demo/app/license.txt"

echo "== package: pellor-pack -o app-setup.exe app/ (x86 release stub built in, LZX)"
build/host/pellor-pack -o "$demo/app-setup.exe" "$demo/app"
echo
echo "== its files, listed by cabextract"
cabextract -l "$demo/app-setup.exe" | sed -n '/----/,$p'

tmp_win="Z:$(echo "$root/$demo/tmp" | tr / '\\')"
log="$root/$demo/setup.log"
echo
echo "== running app-setup.exe (x86 release stub) under Wine, TMP=$tmp_win"
"$wine" "$win_build/harness.exe" --tmp "$tmp_win" --env "PELLOR_TEST_LOG=Z:$(echo "$log" | tr / '\\')" \
    --timeout 120000 -- "Z:$(echo "$root/$demo/app-setup.exe" | tr / '\\')" --these --arguments --are-ignored \
    | tee "$demo/harness.out"

echo
echo "== what setup.exe saw (its own report)"
sed -e 's/ created=.*//' "$log"
echo
echo "== after the run"
left=$(ls -A "$demo/tmp")
if [ -z "$left" ]; then echo "the work directory under TMP is gone"; else echo "left under TMP: $left"; fi
status=$(sed -n 's/^EXIT //p' "$demo/harness.out" | tr -d '\r')
echo "exit status: $status (1 = complete run)"
[ "$status" = 1 ] && [ -z "$left" ]
