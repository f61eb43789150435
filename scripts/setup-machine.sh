#!/usr/bin/env bash
# Installs what building and testing Pellor needs on a Debian 12 machine,
# clang and libFuzzer (tests/fuzz/run.sh, run by make check) included.
# Idempotent: every step checks first, so a second run costs a few seconds.
#
#   setup-machine.sh          building and testing (Wine, Xvfb, qemu-i386 included)
#   setup-machine.sh tools    building the shipped files alone (make tools)
#   setup-machine.sh fuzz     the same as without an argument (kept for old scripts)
set -euo pipefail

SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
mode=${1:-}

# The two stubs (cross compilers), pellor-pack and pellor-extract.
tools_pkgs=(
  build-essential cmake make zlib1g-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
)
# The tests, the benchmarks and their oracles, the Windows test programs,
# Wine to run the packages, groff to check the manual pages.
test_pkgs=(
  pkg-config libz-mingw-w64-dev
  libgtest-dev libbenchmark-dev
  cabextract libmspack-dev gcab msitools wixl libdeflate-dev libwim-dev liblzma-dev osslsigncode openssl tzdata groff-base
  wimtools g++-multilib valgrind
  wine wine64 wine32:i386 xvfb xauth qemu-user-static
  clang libclang-rt-14-dev
)
need_pkgs=("${tools_pkgs[@]}")
[ "$mode" = tools ] || need_pkgs+=("${test_pkgs[@]}")

# 32-bit Wine needs the i386 architecture.
if [ "$mode" != tools ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  stamp_update=1
fi

missing=()
for p in "${need_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$mode" = tools ]; then
  echo "setup: machine ready to build the tools"
  exit 0
fi

# Some kernels cannot run 32-bit ELF binaries natively; 32-bit Wine then
# runs under qemu-i386 user emulation, registered through binfmt_misc.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
  $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
fi
i386_native=1
if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then i386_native=0; fi
if [ "$i386_native" = 0 ] && [ -w /proc/sys/fs/binfmt_misc/register ] \
   && [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
  # ELF32, little-endian, e_machine = 3 (i386); F flag keeps the interpreter open.
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
    | $SUDO tee /proc/sys/fs/binfmt_misc/register >/dev/null
fi
echo "setup: machine ready"
