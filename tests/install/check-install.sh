#!/usr/bin/env bash
# check-install.sh CMAKE BUILD_DIR: installs the build into a staging
# directory (DESTDIR) under the prefix /usr/local, as `make install
# DESTDIR=...` does, and checks that exactly the programs and their pages
# land where the README says, and that the installed pellor-pack makes a
# package with nothing else installed (its stubs are built in).
set -uo pipefail
cmake=$1 build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
if ! DESTDIR=$root "$cmake" --install "$build" --prefix /usr/local >"$tmp/log" 2>&1; then
  cat "$tmp/log"
  exit 1
fi
status=0
expected='usr/local/bin/pellor-extract
usr/local/bin/pellor-pack
usr/local/share/man/man1/pellor-extract.1
usr/local/share/man/man1/pellor-pack.1'
got=$(cd "$root" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$got" != "$expected" ]; then
  echo "installed files differ from the expected layout:"
  diff <(echo "$expected") <(echo "$got")
  status=1
fi
for prog in pellor-pack pellor-extract; do
  [ -x "$root/usr/local/bin/$prog" ] || { echo "$prog is not executable"; status=1; }
done
bin=$root/usr/local/bin
mkdir -p "$tmp/app"
printf 'MZ' >"$tmp/app/setup.exe"
printf 'hello\n' >"$tmp/app/readme.txt"
if ! "$bin/pellor-pack" -q -o "$tmp/app-setup.exe" "$tmp/app"; then
  echo "the installed pellor-pack could not make a package"
  status=1
elif ! "$bin/pellor-extract" -l "$tmp/app-setup.exe" | grep -q ' setup\.exe$'; then
  echo "the installed pellor-extract does not list setup.exe in the package"
  status=1
fi
exit $status
