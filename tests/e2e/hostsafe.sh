# A hostile hosting customer against root's runs of lumivor, on the sandbox
# host: alice (uid 10001) tries to hold the run lock, to make root truncate
# a file through a planted lock-file symlink; root's own slice is asked to
# be limited; a run that hangs holding the lock makes the others wait. Each
# check shows what the run said and that the victim file, the lock and the
# slices stayed as they were. Sourced by scripts/e2e after the faults, with
# the Resource Controller off; needs lib.sh, robustness.sh (fake_helper,
# host_state) and check/pass/fail.
# shellcheck shell=bash

# Runs a command in the sandbox as alice, the hostile customer.
as_alice() { sx setpriv --reuid=10001 --regid=10000 --clear-groups "$@"; }
# lumivor with a bound of its own: a run that waits forever must not hold
# up the checks for the two minutes of lib.sh's bound.
lumivor_within() { local s=$1; shift; sx timeout "$s" lumivor "$@"; }
# Owner, mode and type of a path in the sandbox, or "absent".
stat_of() { sx stat -c '%u %a %F' "$1" 2>/dev/null || echo absent; }

quiet lumivor --enable
hs_limit=134217728

section "hostile user: the run lock"
# What alice did to the lock in /run/lock after boot, before root's first
# run: create it first and hold it.
sx rm -f /run/lock/lumivor.lock
hold=$(as_alice sh -c 'umask 077; : >/run/lock/lumivor.lock &&
    { flock -n /run/lock/lumivor.lock sleep 600 </dev/null >/dev/null 2>&1 & echo $!; }')
held=no
for _ in $(seq 1 30); do
    as_alice flock -n /run/lock/lumivor.lock true || { held=yes; break; }
    sleep 0.1
done
check "alice holds a lock on /run/lock/lumivor.lock (flock pid ${hold:-none}, held: $held)" \
    test -n "$hold" -a "$held" = yes
lock_before=$(stat_of /run/lumivor)
as_alice sh -c 'exec 9>>/run/lumivor/lumivor.lock' 2>/dev/null && opened=yes || opened=no
as_alice mkdir -p /run/lumivor/x 2>/dev/null && made=yes || made=no
check "alice can neither open the run lock nor add to its directory (open: $opened, mkdir: $made)" \
    test "$opened:$made" = no:no
t0=$(date +%s)
capture lumivor_within 20 --set-limits --user=bob "--memory-limit=$hs_limit"
show_output
check "alice holding /run/lock/lumivor.lock: root's --set-limits exits 0 at once ($rc, $(($(date +%s) - t0)) s)" \
    test "$rc" = 0
v=$(unit_prop user-10002.slice MemoryLimit)
check "alice holding /run/lock/lumivor.lock: bob's limit is set ($v)" test "$v" = "$hs_limit"
lock_after=$(stat_of /run/lumivor)
check "the run lock's directory is root's, 0700, and stayed so ($lock_before; $lock_after)" \
    test "$lock_before" = "0 700 directory" -a "$lock_after" = "$lock_before"
[ -n "$hold" ] && sx sh -c 'kill $(pgrep -P "$1") "$1"' sh "$hold" 2>/dev/null
sx rm -f /run/lock/lumivor.lock
quiet lumivor --set-default-limits --user=bob
# A directory a hosting user was given is refused, and nothing is done.
sx chown 10001 /run/lumivor
capture lumivor_within 20 --set-limits --user=bob "--memory-limit=$hs_limit"
v=$(unit_prop user-10002.slice MemoryLimit)
check "a run lock directory of alice's: refused, exit 1, bob's slice unchanged ($rc; $v)" \
    eval '[ "$rc" = 1 ] && [ "$v" != "$hs_limit" ] && grep -qF "Refusing directory '"'/run/lumivor'"': it is owned by uid 10001, not by root" <<<"$err"'
sx chown 0 /run/lumivor

section "hostile user: a symlink among the lock files"
victim=/etc/lumivor-victim
sx sh -c 'umask 077; printf "root only\n" >"$1"' sh "$victim"
lock_name=$(printf %s "$unit_dir/demo.service.d/$dropin_name" | md5sum | cut -c1-32)
registered_state=$(host_state)
for how in "made by alice" "of root's, writable by all"; do
    sx rm -rf /run/lock/files
    if [ "$how" = "made by alice" ]; then
        as_alice mkdir /run/lock/files
    else
        sx mkdir -m 1777 /run/lock/files
    fi
    as_alice ln -s "$victim" "/run/lock/files/$lock_name"
    capture lumivor --register-service=demo
    show_output
    fault_case "--register-service, /run/lock/files $how with a symlink to a root-only file" 1 \
        "Refusing directory '/run/lock/files': it is" "$registered_state"
    check "the root-only file is whole ($(stat_of "$victim"): $(sx cat "$victim"))" \
        test "$(sx cat "$victim")" = "root only"
    check "the planted link is left as it was" \
        test "$(sx readlink "/run/lock/files/$lock_name")" = "$victim"
done
sx rm -rf /run/lock/files "$victim"
sx mkdir -m 0755 /run/lock/files

section "hostile request: root's own slice"
memory_before=$(unit_prop user-0.slice MemoryLimit)
for args in "--set-limits --user=root --memory-limit=1048576" "--set-default-limits --user=root" \
            "--migrate-limits --user=root"; do
    # shellcheck disable=SC2086
    capture lumivor $args
    check "$args: exits 1 and says why ($rc: $(grep -F root <<<"$err"))" \
        eval '[ "$rc" = 1 ] && grep -q "Refusing to change the limits of root (uid 0)" <<<"$err"'
done
check "root's slice has no drop-in of lumivor and its memory limit is as it was ($memory_before)" \
    eval '[ "$(unit_prop user-0.slice MemoryLimit)" = "$memory_before" ] &&
          sx test ! -e /etc/systemd/system.control/user-0.slice.d/50-MemoryLimit.conf'

section "a run that hangs holding the run lock"
fake_helper 'exec sleep 600'
sx timeout 120 lumivor --disable --force >/dev/null 2>&1 &
hung=$!
holder=""
for _ in $(seq 1 50); do
    holder=$(sx sed -n 's/^\([0-9][0-9]*\) --disable$/\1/p' /run/lumivor/lumivor.lock 2>/dev/null)
    [ -n "$holder" ] && break
    sleep 0.1
done
check "the holder writes its pid and action into the lock (pid ${holder:-none})" test -n "$holder"
memory_before=$(unit_prop user-10001.slice MemoryLimit)
t0=$(date +%s)
capture lumivor_within 30 --lock-timeout=2 --set-limits --user=alice "--memory-limit=$hs_limit"
t1=$(date +%s)
show_output
check "--lock-timeout=2 behind the hung run: exit 1 after $((t1 - t0)) s, naming the holder" \
    eval '[ "$rc" = 1 ] && [ $((t1 - t0)) -lt 10 ] && grep -qF "Another lumivor run (pid $holder, --disable) still holds '"'/run/lumivor/lumivor.lock'"' after 2 s; giving up" <<<"$err"'
capture lumivor_within 4 --set-limits --user=alice "--memory-limit=$hs_limit"
check "the default wait says whom it waits for ($(grep -F waiting <<<"$err"))" \
    grep -qF "waiting for another lumivor run (pid $holder, --disable)" <<<"$err"
v=$(unit_prop user-10001.slice MemoryLimit)
check "alice's slice is unchanged by the runs that gave up ($v)" test "$v" = "$memory_before"
[ -n "$holder" ] && sx sh -c 'kill $(pgrep -P "$1")' sh "$holder" 2>/dev/null
wait "$hung"
real_helper
quiet lumivor --disable --force
check "the host ends disabled" test "$(sx lumivor --status)" = disabled
