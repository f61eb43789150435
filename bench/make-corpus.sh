#!/bin/bash
# make-corpus.sh - the realistic benchmark corpus: about 75 MB of this
# machine's programs, shared libraries, headers and license texts, copied
# flat into build/corpus/files, then packed every way the benchmarks read:
#
#   gcab-mszip.cab    gcab -z (MSZIP, every block a fresh deflate stream)
#   pack-mszip.cab    pellor-pack -m mszip
#   pack-lzx15.cab    pellor-pack -m lzx:15
#   pack-lzx21.cab    pellor-pack -m lzx:21
#   pack-none.cab     pellor-pack -m none
#
# (the packages' cabinets, cut from behind the x86 stub). The file list is
# sorted and cut at the same size, so on one machine the corpus is the same
# every time; on another it is the same kind of data. Idempotent: an
# existing corpus is kept (remove build/corpus to remake it).
#
# usage: bench/make-corpus.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build=${1:-build}
out=$build/corpus
files=$out/files
pack=$build/host/pellor-pack
stub=$build/x86/pellor-x86.exe
limit=$((75 * 1000 * 1000))

if [ -f "$out/done" ]; then exit 0; fi
rm -rf "$out"
mkdir -p "$files"

# Binaries and libraries first (two thirds), then text to the limit.
add_from() { # share-of-limit, find arguments...
    local budget=$1 total=0 f size name
    shift
    while IFS= read -r f; do
        size=$(stat -L -c %s "$f")
        if [ "$size" -lt 4096 ] || [ "$size" -gt $((6 * 1000 * 1000)) ]; then continue; fi
        if [ $((used + size)) -gt "$limit" ] || [ $((total + size)) -gt "$budget" ]; then continue; fi
        name=$(printf '%s' "${f#/}" | tr '/' '_')
        [ -e "$files/$name" ] && continue
        cp -L "$f" "$files/$name"
        total=$((total + size))
        used=$((used + size))
    done < <(find "$@" -type f 2>/dev/null | LC_ALL=C sort)
}
used=0
add_from $((limit / 3)) /usr/bin -maxdepth 1
add_from $((limit / 3)) /usr/lib/x86_64-linux-gnu -maxdepth 1 -name '*.so*'
add_from $((limit - used)) /usr/share/common-licenses /usr/include /usr/share/perl /usr/share/perl5
# The packer insists on a setup.exe; any small file will do.
cp "$files/$(ls "$files" | head -1)" "$files/setup.exe"

(cd "$files" && gcab -c -n -z ../gcab-mszip.cab ./*)
stub_size=$(stat -c %s "$stub")
for m in mszip:mszip lzx:15:lzx15 lzx:21:lzx21 none:none; do
    method=${m%:*}
    name=${m##*:}
    "$pack" -q -m "$method" --stub "$stub" -o "$out/pack-$name.exe" "$files"
    tail -c +$((stub_size + 1)) "$out/pack-$name.exe" >"$out/pack-$name.cab"
    rm "$out/pack-$name.exe"
done
du -sb "$files" | awk '{printf "corpus: %d bytes in ", $1}'
ls "$files" | wc -l | awk '{print $1 " files"}'
ls -l "$out"/*.cab
touch "$out/done"
