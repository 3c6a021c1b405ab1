# The --apply rows of scripts/bench, with the sandbox's 1000 hosting users
# made by its --enable/--disable rows: the limits file gives them all
# limits; --apply from no limits, again with nothing to change, and after
# 10 users' lines changed. Sourced by scripts/bench (needs sx, say, row and
# the median wall time of one --set-limits, l_med, in ns).
# shellcheck shell=bash

# apply_run LABEL GOAL: one timed --apply, with PID 1's CPU beside it.
apply_run() {
    local out rc us pid1_us changed
    out=$(sx bash -c 'pid1() { awk "{print \$14 + \$15}" /proc/1/stat; }
                      t=$(pid1); a=$EPOCHREALTIME; timeout 900 lumivor --apply >/run/lumivor-bench/apply.json 2>/run/lumivor-bench/err; rc=$?
                      b=$EPOCHREALTIME; echo "$rc $(( ${b/./} - ${a/./} )) $(( ($(pid1) - t) * 1000000 / $(getconf CLK_TCK) ))"')
    read -r rc us pid1_us <<<"$out"
    changed=$(sx python3 -c 'import json; d = json.load(open("/run/lumivor-bench/apply.json")); print(len(d["changed"]), d["unchanged"], len(d["failed"]))' 2>/dev/null)
    [ "$rc" = 0 ] || { say "lumivor --apply exited $rc:"; sx head -5 /run/lumivor-bench/err >&2; }
    read -r n_changed n_unchanged n_failed <<<"${changed:-? ? ?}"
    row "\`lumivor --apply\`, $have hosting users, $1" \
        "$(awk -v u="$us" -v p="$pid1_us" 'BEGIN{printf "%.2f s; systemd (PID 1) %.2f s CPU", u/1e6, p/1e6}'); changed $n_changed, unchanged $n_unchanged, failed $n_failed$([ "$rc" = 0 ] || echo " (exit $rc)")" \
        "$2"
}

say "lumivor --apply with $have hosting users"
sx lumivor --enable --force >/dev/null 2>&1 || say "warning: --enable --force failed"
bench_limits="[Defaults]
memory-limit=1G
tasks-max=256
$(has cpu && echo cpu-quota=100)
"
sx sh -c 'mkdir -p /etc/lumivor && printf "%s" "$1" >/etc/lumivor/limits.conf' sh "$bench_limits"
apply_run "from no limits (bound by systemd, like \`--enable\`)" ""
apply_run "again, nothing to change" "≤ 2 s"
ten=""
for i in $(seq 100 109); do ten+=$(printf '[User bench%04d]\nmemory-limit=%dM\n' "$i" $((512 + i))); ten+=$'\n'; done
sx sh -c 'printf "%s" "$1" >/etc/lumivor/limits.d/10-ten.conf' sh "$ten" 2>/dev/null ||
    sx sh -c 'mkdir -p /etc/lumivor/limits.d && printf "%s" "$1" >/etc/lumivor/limits.d/10-ten.conf' sh "$ten"
apply_run "after 10 users' lines changed" \
    "≤ 2 s + 10 × one \`--set-limits\` ($(awk -v l="$l_med" 'BEGIN{printf "%.2f s", 2 + 10 * l/1e9}'))"
sx rm -rf /etc/lumivor
sx lumivor --disable >/dev/null 2>&1
