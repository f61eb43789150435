#!/bin/bash
# make-collections.sh - collections of this machine's programs and libraries
# beside the benchmark corpus, for comparing the LZX compressor with wimlib
# on data of other kinds: about 75 MB each, copied flat into
# build/collections/NAME (the first files in path order, 4 KB to 6 MB,
# that fit). A collection whose source is missing is left out.
#
#   wine-i386   Wine's 32-bit PE DLLs
#   wine-x64    Wine's 64-bit PE DLLs
#   elf-i386    32-bit ELF shared libraries
#   elf-x64     64-bit ELF shared objects and programs outside the corpus
#               (below /usr/lib/x86_64-linux-gnu's own folder, /usr/libexec,
#               /usr/sbin, Python's extension modules)
#
# Idempotent: an existing collection is kept.
#
# usage: bench/make-collections.sh [BUILD_DIR]   (default: build)
set -euo pipefail
out=${1:-build}/collections
limit=$((75 * 1000 * 1000))

collect() { # name, find arguments...
    local name=$1 f
    shift
    [ -d "$out/$name" ] && return 0
    rm -rf "$out/$name.part"
    mkdir -p "$out/$name.part"
    find "$@" -type f -printf '%p\t%s\n' 2>/dev/null | LC_ALL=C sort |
        awk -F'\t' -v limit=$limit '$2 >= 4096 && $2 <= 6000000 && used + $2 <= limit { used += $2; print $1 }' |
        while IFS= read -r f; do
            cp "$f" "$out/$name.part/$(printf '%s' "${f#/}" | tr '/' '_')"
        done
    if [ -z "$(ls -A "$out/$name.part")" ]; then
        rm -rf "$out/$name.part"
        echo "$name: no files, left out"
        return 0
    fi
    mv "$out/$name.part" "$out/$name"
    find "$out/$name" -type f -printf '%s\n' | awk -v n="$name" '{ s += $1; k++ } END { printf "%s: %d bytes in %d files\n", n, s, k }'
}

collect wine-i386 /usr/lib/i386-linux-gnu/wine/i386-windows -name '*.dll'
collect wine-x64 /usr/lib/x86_64-linux-gnu/wine/x86_64-windows -name '*.dll'
collect elf-i386 /usr/lib/i386-linux-gnu -maxdepth 1 -name '*.so*'
collect elf-x64 /usr/lib/x86_64-linux-gnu /usr/libexec /usr/sbin /usr/lib/python3 /usr/lib/python3.11 \
    -mindepth 2 \( -name '*.so*' -o -perm -u+x \)
