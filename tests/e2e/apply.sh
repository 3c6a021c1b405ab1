# --apply on the sandbox host: the limits file reaches the kernel's files,
# a second apply changes nothing and starts no keeper, a dry run and a
# refused file change nothing, and lumivor-apply.path applies a changed
# file. Sourced by scripts/e2e after its other checks (the Resource
# Controller is off then, and is off again at the end); needs lib.sh,
# check/pass/fail and the facts of scripts/e2e ($disk, $disk_mm,
# $cpu_expected).
# shellcheck shell=bash

section "--apply: the limits file"

limits_dir=/etc/lumivor
# py EXPRESSION JSON: the expression over the parsed document d.
py() { /usr/bin/python3 -c 'import json, sys; d = json.loads(sys.argv[2]); print(eval(sys.argv[1]))' "$1" "$2"; }
put_file() { sx sh -c 'mkdir -p "$(dirname "$1")" && printf "%s" "$2" >"$1" && chmod 644 "$1"' sh "$1" "$2"; }
# What systemd holds of both hosting users' slices.
slices_state() {
    local u
    for u in 10001 10002; do
        sx systemctl show -p CPUQuotaPerSecUSec -p MemoryLimit -p TasksMax \
            -p BlockIOWriteBandwidth "user-$u.slice"
    done
}
keepers_started_since() {
    sx journalctl --since "@$1" -o cat --no-pager 2>/dev/null | grep -c 'lumivor-keeper-' || true
}

# A write bandwidth: on systemd 252 a read bandwidth set under the legacy
# name does not survive a reload of the slice once a "BlockIOWriteBandwidth="
# drop-in (which the no-limits set leaves) is read after it.
limits_text="[Defaults]
memory-limit=256M
tasks-max=64
blk-io-write=$disk 2M
$([ "$cpu_expected" = true ] && echo cpu-quota=50)

[Plan small]
memory-limit=128M

[User bob]
Plan=small

[User e2e-nobody]
tasks-max=5
"
capture lumivor --enable
check "--enable before the applies exits 0" test "$rc" = 0
# The users are at work: their slices stay active, so that the kernel's
# files of the slices are there to be read.
for u in 10001 10002; do
    sx systemd-run -q --unit "e2e-apply-$u" --slice "user-$u.slice" sleep 900
done
put_file "$limits_dir/limits.conf" "$limits_text"

before=$(slices_state)
capture lumivor --apply --dry-run
echo "    $out"
check "--apply --dry-run exits 0 and lists both users as to change" \
    eval '[ "$rc" = 0 ] && [ "$(py "sorted(u[\"user\"] for u in d[\"changed\"])" "$out")" = "['"'alice', 'bob'"']" ]'
check "--apply --dry-run lists the user this host does not have as skipped" \
    test "$(py 'd["skipped"]' "$out")" = "[{'user': 'e2e-nobody', 'reason': 'no such user on this host'}]"
check "--apply --dry-run changes nothing" test "$(slices_state)" = "$before"

t0=$(date +%s)
capture lumivor --apply
echo "    $out"
[ -z "$err" ] || printf '%s\n' "$err" | indent
check "--apply exits 0 and reports both users changed" \
    eval '[ "$rc" = 0 ] && [ "$(py "len(d[\"changed\"])" "$out")" = 2 ] && [ "$(py "d[\"failed\"]" "$out")" = "[]" ]'
while read -r -a u; do
    set -- "${u[@]}"
    v=$(slice_file "$1" memory memory.limit_in_bytes)
    check "--apply: memory.limit_in_bytes of user-$1.slice is $2 ($v)" test "$v" = "$2"
    v=$(slice_file "$1" pids pids.max)
    check "--apply: pids.max of user-$1.slice is 64 ($v)" test "$v" = 64
    v=$(slice_file "$1" blkio blkio.throttle.write_bps_device)
    check "--apply: blkio.throttle.write_bps_device of user-$1.slice is '$disk_mm 2000000' ($v)" \
        grep -qx "$disk_mm 2000000" <<<"$v"
    if [ "$cpu_expected" = true ]; then
        v=$(slice_file "$1" "cpu,cpuacct" cpu.cfs_quota_us)
        check "--apply: cpu.cfs_quota_us of user-$1.slice is half the period ($v)" \
            test "$v" = "$(( $(slice_file "$1" "cpu,cpuacct" cpu.cfs_period_us) / 2 ))"
    fi
done <<<$'10001 268435456\n10002 134217728'
check "--apply leaves no keeper loaded" test -z "$(keepers_loaded)"

sleep 1
t1=$(date +%s)
capture lumivor --apply
echo "    $out"
check "a second --apply changes nothing (changed [], unchanged 2)" \
    eval '[ "$rc" = 0 ] && [ "$(py "(d[\"changed\"], d[\"unchanged\"])" "$out")" = "([], 2)" ]'
n=$(keepers_started_since "$t1")
check "a second --apply starts no keeper ($n keeper lines in the journal; the first apply: $(keepers_started_since "$t0"))" \
    test "$n" = 0

state=$(slices_state)
put_file "$limits_dir/limits.conf" "${limits_text/memory-limit=256M/memory-limit=512M}"
put_file "$limits_dir/limits.d/50-bad.conf" "[User alice]
tasks-max=lots
"
capture lumivor --apply
check "a bad file is refused with its file and line, exit 1" \
    eval '[ "$rc" = 1 ] && [ -z "$out" ] && grep -q "^/etc/lumivor/limits.d/50-bad.conf:2: No or invalid value for tasks max" <<<"$err"'
check "a bad file changes nothing" test "$(slices_state)" = "$state"
sx rm -f "$limits_dir/limits.d/50-bad.conf"
put_file "$limits_dir/limits.conf" "$limits_text"

section "--apply: lumivor-apply.path"
unit_etc=/etc/systemd/system
for f in lumivor-apply.path lumivor-apply.service; do
    put_file "$unit_etc/$f" "$(cat "$repo/dist/systemd/$f")"
done
# The sandbox has lumivor in /usr/local/sbin.
put_file "$unit_etc/lumivor-apply.service.d/e2e.conf" "[Service]
ExecStart=
ExecStart=/usr/local/sbin/lumivor --apply
"
sx systemctl daemon-reload
check "lumivor-apply.path starts" sx systemctl enable --now lumivor-apply.path
put_file "$limits_dir/limits.conf" "${limits_text/memory-limit=128M/memory-limit=96M}"
for _ in $(seq 1 100); do
    [ "$(unit_prop user-10002.slice MemoryLimit)" = 100663296 ] && break
    sleep 0.2
done
v=$(slice_file 10002 memory memory.limit_in_bytes)
check "the path unit applies the changed file (bob's memory.limit_in_bytes $v)" test "$v" = 100663296
v=$(slice_file 10001 memory memory.limit_in_bytes)
check "the path unit leaves alice, who did not change ($v)" test "$v" = 268435456
sx journalctl -u lumivor-apply.service -o cat --no-pager 2>/dev/null | grep '^{' | tail -1 | indent
sx systemctl disable --now lumivor-apply.path >/dev/null 2>&1
sx systemctl stop e2e-apply-10001.service e2e-apply-10002.service
sx rm -rf "$unit_etc/lumivor-apply.path" "$unit_etc/lumivor-apply.service" \
    "$unit_etc/lumivor-apply.service.d" "$limits_dir"
sx systemctl daemon-reload
capture lumivor --disable
check "--disable after the applies exits 0" test "$rc" = 0
