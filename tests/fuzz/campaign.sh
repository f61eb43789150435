#!/usr/bin/env bash
# Rounds of libFuzzer that carry on from the last: each target starts from
# its corpus kept in the repository, and what it adds is merged back there.
#
#   tests/fuzz/campaign.sh [--rounds R] MINUTES [TARGET...]
#   make fuzz-campaign MINUTES=N [TARGETS="cab lzx"] [ROUNDS=R]
#
# MINUTES of CPU time per target per round (a decimal is fine); TARGETs
# among run.sh's (default all of them, run.sh --list); R rounds (default 1,
# 0 = until stopped). For each target in turn, one process at a time under
# nice -n 19, with run.sh's build (ASan + UBSan):
#
#  1. libFuzzer runs on tests/fuzz/corpus/<target>/ and the seeds, writing
#     what it finds into a fresh directory. -max_total_time is wall time, so
#     on a busy machine the run is repeated for the CPU time still owed
#     (asking for more wall time, at the share of the CPU the last run got)
#     until the target has had its MINUTES (measured by the shell's `time`,
#     user + system, of the fuzzer process), or until three times MINUTES of
#     wall time have passed.
#  2. A crash, a leak, an input over the memory limit or a timeout ends the
#     target: the input stays in build/fuzz-lf/artifacts/, counts as a
#     finding, and the campaign goes on with the next target. A timeout is
#     run once more on its own first: if it then takes under a fifth of the
#     timeout in CPU time, the machine's load made it, and fuzzing goes on.
#  3. libFuzzer's -merge=1 keeps, from the old corpus and the new inputs,
#     the inputs that reach something the seeds do not; those go back into
#     tests/fuzz/corpus/<target>/ (the seeds are rebuilt by every build and
#     stay out). Past the budget (corpus_max_files, corpus_max_bytes) the
#     inputs are chosen again from the features the merge measured, the
#     most new features per byte first (choose_within_budget), and the
#     round's row says how many were kept.
#  4. docs/fuzzing.md gets a row in "## Rounds", and its "## Running total"
#     table is read, added to and written again.
#
# Each target is recorded as soon as it is done, so stopping the campaign
# loses at most the target in progress: SIGTERM or SIGINT (kill -TERM --
# -PGID for the whole process group) stops the fuzzer, merges and records
# what it did, and ends the campaign.
set -uo pipefail

corpus_max_files=500
corpus_max_bytes=$((1024 * 1024))
timeout=25
rss_limit_mb=2048

root=$(cd "$(dirname "$0")/../.." && pwd)
run_sh=$root/tests/fuzz/run.sh
out=$root/build/fuzz-lf
[ "${FUZZ_BASELINE:-0}" = 1 ] && out=$root/build/fuzz-lf-baseline
doc=$root/docs/fuzzing.md

usage() {
    echo "usage: campaign.sh [--rounds R] MINUTES [TARGET...]  (targets: $(bash "$run_sh" --list))" >&2
    exit 2
}
rounds=1
if [ "${1:-}" = --rounds ]; then
    rounds=${2:-}
    shift 2 || usage
    [[ $rounds =~ ^[0-9]+$ ]] || usage
fi
minutes=${1:-}
[[ $minutes =~ ^[0-9]*\.?[0-9]+$ ]] || usage
shift
budget=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 0.5 }')
[ "$budget" -ge 10 ] || { echo "campaign.sh: MINUTES=$minutes is under 10 s" >&2; exit 2; }

read -ra all_targets < <(bash "$run_sh" --list)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
    case " ${all_targets[*]} " in
    *" $t "*) ;;
    *) echo "campaign.sh: unknown target $t (targets: ${all_targets[*]})" >&2; exit 2 ;;
    esac
done

mkdir -p "$out/artifacts" "$out/logs" "$out/campaign" "$root/tests/fuzz/corpus"
exec 9>"$out/campaign/lock"
if ! flock -n 9; then
    echo "campaign.sh: another campaign is running in $root" >&2
    exit 1
fi

stop=0
trap 'stop=1' TERM INT HUP

# ---- docs/fuzzing.md

# Adds the row $1 (a whole table line) to the table of section $2, after its
# last row. A section without a table gets one, with the header $3; a
# missing section is appended at the end of the file.
doc_add_row() {
    local tmp=$doc.tmp.$$
    awk -v row="$1" -v section="$2" -v header="$3" '
        function flush() {
            if (done) return
            if (!table) print header
            print row
            done = 1
        }
        /^## / {
            if (inside) { flush(); if (!table) print "" }
            inside = ($0 == section)
            if (inside) seen = 1
            table = 0
            print; next
        }
        inside && /^\|/ { table = 1; print; next }
        inside && table { flush() }
        { print }
        END {
            if (inside) flush()
            if (!seen) printf "\n%s\n\n%s\n%s\n", section, header, row
        }' "$doc" >"$tmp" && mv "$tmp" "$doc"
}

# Adds a round of target $1 to the running total: $2 CPU-minutes, $3
# executions, $4 "cov / ft" (or empty: the last one stays), $5 findings.
doc_add_total() {
    local tmp=$doc.tmp.$$
    awk -v target="$1" -v cpu="$2" -v execs="$3" -v covft="$4" -v found="$5" '
        function cell(s) { gsub(/^[ \t`]+|[ \t`]+$/, "", s); return s }
        function num(s) { s = cell(s); gsub(/,/, "", s); return s + 0 }
        function emit(   i) {
            print "| target | CPU-minutes in total | executions in total | cov / ft now | findings |"
            print "|---|---|---|---|---|"
            for (i = 1; i <= n; i++)
                printf "| %s | %.2f | %.0f | %s | %.0f |\n", name[i], tcpu[i], texec[i], tcov[i], tfound[i]
            emitted = 1
        }
        /^## / {
            if (inside && !emitted) { add(); emit(); print "" }
            inside = ($0 == "## Running total")
            if (inside) seen_section = 1
            print; next
        }
        inside && /^\|/ {
            table = 1
            split($0, c, "|")
            t = cell(c[2])
            if (t == "target" || t ~ /^-+$/) next
            n++; name[n] = t; tcpu[n] = num(c[3]); texec[n] = num(c[4]); tcov[n] = cell(c[5]); tfound[n] = num(c[6])
            next
        }
        inside && table && !emitted { add(); emit() }
        { print }
        function add(   i) {
            for (i = 1; i <= n; i++) if (name[i] == target) break
            if (i > n) { n = i; name[i] = target; tcov[i] = "-" }
            tcpu[i] += cpu; texec[i] += execs; tfound[i] += found
            if (covft != "") tcov[i] = covft
        }
        END {
            if (inside && !emitted) { add(); emit() }
            else if (!seen_section) { print ""; print "## Running total"; print ""; add(); emit() }
        }
        ' "$doc" >"$tmp" && mv "$tmp" "$doc"
}

rounds_header='| date (UTC) | target | CPU-minutes | executions | cov / ft | corpus files | corpus bytes | findings |
|---|---|---|---|---|---|---|---|'

# ---- the corpus budget

# Reads libFuzzer's merge control file $1 (the number of inputs, how many
# of them the first corpus holds, their paths, then per input its size and
# its features) and prints the paths of the inputs to keep within
# corpus_max_files and corpus_max_bytes: greedily, the one reaching the
# most features not yet reached (by the first corpus, here the seeds, or
# by the inputs chosen before it) per byte, each input costing the budget's
# bytes per file besides its own size, so that both limits count. Gains
# only shrink as inputs are chosen, so an input's last gain is an upper
# bound: the best by its last gain is counted again, and taken if it still
# comes first.
choose_within_budget() {
    awk -v max_files=$corpus_max_files -v max_bytes=$corpus_max_bytes '
        function gain(i,   f, k, g) {
            split(ft[i], f, " ")
            for (k = 3; k in f; k++) if (!(f[k] in reached)) g++
            return g + 0
        }
        NR == 1 { total = $1; next }
        NR == 2 { first = $1; next }
        NR <= total + 2 { path[NR - 3] = $0; next }
        $1 == "STARTED" { size[$2] = $3; next }
        $1 == "FT" {
            if ($2 < first) { for (k = 3; k <= NF; k++) reached[$k] = 1 }
            else ft[$2] = $0
        }
        END {
            per_file = max_bytes / max_files
            for (i in ft) if ((g = gain(i)) > 0) { score[i] = g / (size[i] + per_file); left++ }
            while (left > 0 && files < max_files) {
                best = -1
                for (i in score) if (best < 0 || score[i] > score[best]) best = i
                g = gain(best)
                s = g / (size[best] + per_file)
                if (g > 0 && bytes + size[best] <= max_bytes && s < score[best]) { score[best] = s; continue }
                if (g > 0 && bytes + size[best] <= max_bytes) {
                    split(ft[best], f, " ")
                    for (k = 3; k in f; k++) reached[f[k]] = 1
                    print path[best]
                    files++; bytes += size[best]
                }
                delete score[best]; left--
            }
        }' "$1"
}

# ---- one target

# Sets cpu_s (CPU seconds, user + system), rc and log for one libFuzzer run
# of "$@", under nice, with the sanitizers' options.
timed_run() {
    local timing=$work/time
    log=$1
    shift
    local TIMEFORMAT='%3U %3S'
    { time nice -n 19 env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$@" >"$log" 2>&1; } 2>"$timing"
    rc=$?
    cpu_s=$(awk '{ print $1 + $2 }' "$timing")
}

campaign_target() {
    local t=$1 bin=$out/fuzz_$1 seeds=$out/seeds/$1 kept=$root/tests/fuzz/corpus/$1
    work=$out/campaign/$t
    rm -rf "$work"
    mkdir -p "$work/new" "$work/merged"
    local options
    mapfile -t options < <(bash "$run_sh" --options "$t")
    local inputs=("$work/new")
    [ -d "$kept" ] && inputs+=("$kept")
    [ -d "$seeds" ] && inputs+=("$seeds")
    local logs=$out/logs/campaign-$t.log
    : >"$logs"

    # share: the CPU time the last run got per second of wall time. The
    # next run asks for the wall time that gives the CPU time still owed at
    # that share (taken as at least a half, so that a machine growing idle
    # gives the target at most that much more than it is owed).
    local used=0 execs=0 covft= found=0 notes=() slice=0 start=$SECONDS share=1
    echo "campaign: $t: $minutes CPU-minutes"
    while [ $stop = 0 ]; do
        local left wall began
        left=$(awk -v b="$budget" -v u="$used" 'BEGIN { printf "%d", b - u }')
        [ "$left" -ge 5 ] || break
        wall=$((3 * budget - (SECONDS - start)))
        [ $wall -gt 0 ] || { notes+=("wall-time cap reached"); break; }
        wall=$(awk -v l="$left" -v s="$share" -v w=$wall 'BEGIN { l /= (s < 0.5 ? 0.5 : s); printf "%d", (l < w ? l + 0.5 : w) }')
        slice=$((slice + 1)) began=$SECONDS
        timed_run "$work/slice.log" "$bin" -max_total_time="$wall" -timeout=$timeout -rss_limit_mb=$rss_limit_mb \
            "${options[@]}" -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" "${inputs[@]}"
        cat "$work/slice.log" >>"$logs"
        used=$(awk -v u="$used" -v c="$cpu_s" 'BEGIN { print u + c }')
        share=$(awk -v c="$cpu_s" -v w=$((SECONDS - began)) 'BEGIN { s = c / (w < 1 ? 1 : w); print (s > 1 ? 1 : s) }')
        local n last
        n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/slice.log" | tail -1)
        [ -n "$n" ] || n=$(grep -oE '^#[0-9]+' "$work/slice.log" | tail -1 | tr -d '#')
        execs=$((execs + ${n:-0}))
        last=$(grep -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$work/slice.log" | tail -1)
        [ -z "$last" ] || covft=$(sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+).*/\1 \/ \2/' <<<"$last")
        echo "  slice $slice: ${cpu_s} s CPU in $((SECONDS - began)) s, ${n:-?} executions, ${last:-no status line}"
        [ $rc = 0 ] && continue
        [ $stop = 1 ] && { notes+=("stopped after $(awk -v u="$used" 'BEGIN { printf "%.2f", u / 60 }') CPU-minutes"); break; }
        local artifact
        artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$work/slice.log" | tail -1)
        if grep -q 'ERROR: libFuzzer: timeout' "$work/slice.log" && [ -f "$artifact" ]; then
            local saved_rc=$rc
            timed_run "$work/rerun.log" "$bin" -timeout=$((timeout * 4)) -rss_limit_mb=$rss_limit_mb "$artifact"
            if [ $rc = 0 ] && awk -v c="$cpu_s" -v t=$timeout 'BEGIN { exit !(c < t / 5) }'; then
                notes+=("timeout under load: $(basename "$artifact") runs in $cpu_s s CPU alone")
                echo "  timeout under load: $artifact runs in $cpu_s s of CPU alone; going on"
                continue
            fi
            rc=$saved_rc
        fi
        found=$((found + 1))
        local what
        what=$(grep -oE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer): [a-z-]+|runtime error: .*|fuzz: .*check failed.*' \
            "$work/slice.log" | head -1 | cut -c1-120)
        notes+=("${what:-exit $rc}: artifacts/$(basename "${artifact:-none}")")
        echo "  FINDING (exit $rc): ${what:-?}; input ${artifact:-not written}; log $logs"
        break
    done

    # Back into the repository: the seeds go into the merge first, so that
    # only inputs reaching beyond them are added, and come out after. A
    # stop asked for meanwhile waits for the merge (it ignores the signals).
    local merge_ok=1
    [ -d "$seeds" ] && cp -r "$seeds"/. "$work/merged/"
    local from=("$work/new")
    [ -d "$kept" ] && from+=("$kept")
    (
        trap '' TERM INT HUP
        exec nice -n 19 env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$bin" -merge=1 -timeout=$timeout \
            -rss_limit_mb=$rss_limit_mb -handle_term=0 -handle_int=0 "${options[@]}" \
            -merge_control_file="$work/control" -artifact_prefix="$out/artifacts/$t-merge-" \
            "$work/merged" "${from[@]}" >"$work/merge.log" 2>&1
    ) || merge_ok=0
    cat "$work/merge.log" >>"$logs"
    if [ $merge_ok = 1 ]; then
        if [ -d "$seeds" ]; then
            (cd "$seeds" && find . -type f -print0) | (cd "$work/merged" && xargs -0 -r rm -f)
        fi
        # Over budget, the inputs are chosen again from the merge's
        # measurements instead, by features per byte.
        local files bytes
        files=$(find "$work/merged" -type f | wc -l)
        bytes=$(find "$work/merged" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
        if [ "$files" -gt $corpus_max_files ] || [ "$bytes" -gt $corpus_max_bytes ]; then
            rm -rf "$work/merged"
            mkdir "$work/merged"
            choose_within_budget "$work/control" | while IFS= read -r f; do cp "$f" "$work/merged/"; done
            notes+=("over budget: $(find "$work/merged" -type f | wc -l) of the merge's $files inputs ($bytes bytes) kept")
        fi
        [ -d "$kept" ] && mv "$kept" "$work/old"
        mv "$work/merged" "$kept"
    else
        notes+=("merge failed (see build/fuzz-lf/logs/campaign-$t.log): corpus left as it was")
        echo "  merge failed: the corpus stays as it was; see $logs"
    fi
    local cfiles=0 cbytes=0
    if [ -d "$kept" ]; then
        cfiles=$(find "$kept" -type f | wc -l)
        cbytes=$(find "$kept" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    fi

    local cpu_min found_text
    cpu_min=$(awk -v u="$used" 'BEGIN { printf "%.2f", u / 60 }')
    found_text=none
    [ ${#notes[@]} = 0 ] || found_text=$(printf '%s; ' "${notes[@]}" | sed 's/; $//; s/|/\\|/g')
    doc_add_row "| $round_date | $t | $cpu_min | $execs | ${covft:--} | $cfiles | $cbytes | $found_text |" \
        "## Rounds" "$rounds_header"
    doc_add_total "$t" "$cpu_min" "$execs" "$covft" "$found"
    echo "  $t: $cpu_min CPU-minutes, $execs executions, cov / ft ${covft:-?}, corpus $cfiles files, $cbytes bytes; $found_text"
    [ $found = 0 ] || status=1
}

# ---- rounds

echo "campaign: process group $(ps -o pgid= $$ | tr -d ' '); stop it with kill -TERM -- -PGID"
status=0
round=0
while [ $stop = 0 ]; do
    round=$((round + 1))
    round_date=$(date -u '+%Y-%m-%d %H:%M')
    echo "campaign: round $round, $round_date UTC, ${targets[*]}"
    # run.sh's build, one compiler at a time.
    if ! FUZZ_JOBS=${FUZZ_JOBS:-1} nice -n 19 bash "$run_sh" --build-only "${targets[@]}"; then
        echo "campaign.sh: the build failed" >&2
        exit 2
    fi
    for t in "${targets[@]}"; do
        [ $stop = 0 ] || break
        campaign_target "$t"
    done
    [ "$rounds" = 0 ] || [ $round -lt "$rounds" ] || break
done
exit $status
