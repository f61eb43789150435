#!/usr/bin/env bash
# Builds the compression benchmark's corpus from this machine's own files:
# about 30 MB of shared libraries, 20 MB of programs and 25 MB of documents
# (uncompressed files under /usr/share/doc), copied with flat names into
# build/corpus/ (or $1). Files are taken in name order (C locale), none over
# 4 MB, until each share is full, so the same machine always gets the same
# corpus. Prints the corpus size.
set -euo pipefail
out=${1:-build/corpus}
rm -rf "$out"
mkdir -p "$out"
export LC_ALL=C

# take BUDGET_BYTES: copies the files named on stdin until the budget is used.
take() {
    local budget=$1 used=0 f size
    while IFS= read -r f; do
        # Every candidate is over 2 KiB: a smaller remainder stays empty.
        [ $((budget - used)) -gt 2048 ] || { cat >/dev/null; return; }
        size=$(stat -c %s "$f")
        [ $((used + size)) -le "$budget" ] || continue
        cp "$f" "$out/$(echo "${f#/}" | tr '/' '_')"
        used=$((used + size))
    done
}

find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -size +8k -size -4M | sort | take 30000000
find /usr/bin -maxdepth 1 -type f -size +8k -size -4M | sort \
    | while IFS= read -r f; do head -c 4 "$f" | grep -q ELF && echo "$f"; done | take 20000000
find /usr/share/doc -type f ! -name '*.gz' ! -name '*.bz2' ! -name '*.xz' -size +2k -size -4M | sort | take 25000000

echo "corpus: $(ls "$out" | wc -l) files, $(du -cb "$out"/* | tail -1 | cut -f1) bytes in $out"
