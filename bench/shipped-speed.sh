#!/bin/bash
# shipped-speed.sh - the cabinet library as the stub ships it (the stub's
# flags and objects, cmake/stub-flags.cmake) against its -O2 build of the
# same architecture, on the corpus cabinets (bench/make-corpus.sh):
#
#   x86-64  natively (bench/shipped: fdicopy_speed_stub, fdicopy_speed_o2)
#   i686    as Windows programs under 32-bit Wine, the stub's own library
#           objects (build/x86/bench/shipped/*.exe); on a machine whose
#           kernel runs no 32-bit code Wine runs under qemu-i386, so the
#           ratio is one of emulated speed, a proxy for instruction counts
#
# Each round runs both builds, in turns (the first changes every round),
# each one FDICopy over the whole cabinet in memory, output discarded, in
# its thread's CPU time; the ratio is the -O2 build's time over the stub's
# (1.00: as fast). Prints per cabinet the median ratio of the rounds with
# the lowest and highest, the median rates, the stub sizes and the load.
#
# With COUNT=1 it counts instructions instead, on a slice of the corpus (every
# 32nd file, packed the same ways into build/corpus/count/): callgrind on the
# x86-64 builds, and qemu-i386's block log on the i686 Linux builds of the
# same flags (qemu_insn_count.cpp). Slow: minutes per cabinet.
#
# usage: bench/shipped-speed.sh [BUILD_DIR]   (default: build)
#   ROUNDS (default 5), WINE_ROUNDS (default 3), CABS (default: all four),
#   ARCHS (default: x86-64 i686)
set -euo pipefail
build=${1:-build}
rounds=${ROUNDS:-5}
wine_rounds=${WINE_ROUNDS:-3}
cabs=${CABS:-gcab-mszip pack-mszip pack-lzx15 pack-lzx21}
archs=${ARCHS:-x86-64 i686}
corpus=$build/corpus
host=$build/host/bench/shipped
x86=$build/x86/bench/shipped
here=$(cd "$(dirname "$0")" && pwd)

echo "load before: $(uptime)"
for arch in x86 x64; do
    stub=$build/$arch/pellor-$arch.exe
    [ -f "$stub" ] && echo "stub: pellor-$arch.exe $(stat -c %s "$stub") bytes"
done

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# compare LABEL ROUNDS RUNNER... : RUNNER BUILD CABINET prints "bytes hash
# seconds" for BUILD o2 or stub.
compare() {
    local label=$1 n=$2
    shift 2
    local cab r first second out_o2 out_stub ratios="" o2s="" stubs="" bytes=""
    for cab in $cabs; do
        ratios=""
        o2s=""
        stubs=""
        for ((r = 0; r < n; r++)); do
            if ((r % 2 == 0)); then first=o2; second=stub; else first=stub; second=o2; fi
            local a b
            a=$("$@" $first "$corpus/$cab.cab" | tr -d '\r')
            b=$("$@" $second "$corpus/$cab.cab" | tr -d '\r')
            if [ $first = o2 ]; then out_o2=$a; out_stub=$b; else out_o2=$b; out_stub=$a; fi
            if [ "${out_o2% *}" != "${out_stub% *}" ]; then
                echo "$label $cab: the builds' outputs differ ($out_o2 / $out_stub)" >&2
                return 1
            fi
            bytes=${out_o2%% *}
            o2s+="${out_o2##* } "
            stubs+="${out_stub##* } "
            ratios+="$(echo "${out_o2##* } / ${out_stub##* }" | bc -l) "
        done
        local mr lo hi mo ms
        mr=$(tr ' ' '\n' <<<"$ratios" | grep . | median)
        lo=$(tr ' ' '\n' <<<"$ratios" | grep . | sort -g | head -1)
        hi=$(tr ' ' '\n' <<<"$ratios" | grep . | sort -g | tail -1)
        mo=$(tr ' ' '\n' <<<"$o2s" | grep . | median)
        ms=$(tr ' ' '\n' <<<"$stubs" | grep . | median)
        printf '%-7s %-11s %9.1f %9.1f %7.2f  %.2f-%.2f  (%d rounds)\n' "$label" "$cab" \
            "$(echo "$bytes / $mo / 1000000" | bc -l)" "$(echo "$bytes / $ms / 1000000" | bc -l)" \
            "$mr" "$lo" "$hi" "$n"
    done
}

run_host() { "$host/fdicopy_speed_$1" "$2" 3; }
run_wine() { /usr/lib/wine/wine "$x86/fdicopy_speed_$1.exe" "$2" 1; }

if [ "${COUNT:-0}" = 1 ]; then
    # The slice: every 32nd corpus file, packed as make-corpus.sh packs.
    slice=$corpus/count
    if [ ! -f "$slice/done" ]; then
        rm -rf "$slice"
        mkdir -p "$slice/files"
        ls "$corpus/files" | awk 'NR % 32 == 0' | while IFS= read -r f; do cp "$corpus/files/$f" "$slice/files/"; done
        cp "$corpus/files/setup.exe" "$slice/files/"
        (cd "$slice/files" && gcab -c -n -z ../gcab-mszip.cab ./*)
        stub=$build/x86/pellor-x86.exe
        for m in mszip:mszip lzx:15:lzx15 lzx:21:lzx21; do
            "$build/host/pellor-pack" -q -m "${m%:*}" --stub "$stub" -o "$slice/p.exe" "$slice/files"
            tail -c +$(($(stat -c %s "$stub") + 1)) "$slice/p.exe" >"$slice/pack-${m##*:}.cab"
            rm "$slice/p.exe"
        done
        touch "$slice/done"
    fi
    echo "slice: $(du -sb "$slice/files" | cut -f1) bytes"
    printf '%-7s %-11s %14s %14s %7s\n' arch cabinet o2_insns stub_insns ratio
    for cab in $cabs; do
        o=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$host/fdicopy_speed_o2" "$slice/$cab.cab" 0 2>&1 |
            awk '/Collected/ {print $4}')
        s=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$host/fdicopy_speed_stub" "$slice/$cab.cab" 0 2>&1 |
            awk '/Collected/ {print $4}')
        printf '%-7s %-11s %14s %14s %7.2f\n' x86-64 "$cab" "$o" "$s" "$(echo "$o / $s" | bc -l)"
        if [ -x "$host/fdicopy_speed_i686_o2" ]; then
            for b in o2 stub; do
                qemu-i386-static -d in_asm,exec,nochain -D /dev/stdout "$host/fdicopy_speed_i686_$b" "$slice/$cab.cab" 0 |
                    "$host/qemu_insn_count" 0 | awk '/^instructions/ {print $2}' >"$slice/$b.count"
            done
            o=$(cat "$slice/o2.count")
            s=$(cat "$slice/stub.count")
            printf '%-7s %-11s %14s %14s %7.2f\n' i686 "$cab" "$o" "$s" "$(echo "$o / $s" | bc -l)"
        fi
    done
    echo "load after: $(uptime)"
    exit 0
fi

printf '%-7s %-11s %9s %9s %7s  %s\n' arch cabinet O2_MB/s stub_MB/s ratio low-high
if [[ " $archs " == *" x86-64 "* ]]; then compare x86-64 "$rounds" run_host; fi
if [[ " $archs " != *" i686 "* ]]; then
    :
elif [ -f "$x86/fdicopy_speed_stub.exe" ]; then
    eval "$("$here/../scripts/wine-env.sh" start --owner shipped-speed)"
    trap '"$here/../scripts/wine-env.sh" stop --owner shipped-speed >/dev/null' EXIT
    compare i686 "$wine_rounds" run_wine
else
    echo "i686: no $x86/fdicopy_speed_stub.exe (make x86 builds it)"
fi
echo "load after: $(uptime)"
