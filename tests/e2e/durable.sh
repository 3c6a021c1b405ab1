# Killed runs on the sandbox host: each host-changing action (--enable,
# --disable, --register-service, --unregister-service, --set-limits,
# --migrate-limits) is killed at random points of its run, then run again;
# the host must then be in the state the action promises: the flag and the
# drop-ins agree, nothing is left beside a drop-in (.old, .tmp), systemd has
# nothing left to reload, the limits are in force, and a sweep leaves no
# keeper. Sourced by scripts/e2e after robustness.sh (the Resource
# Controller off); needs lib.sh and check/pass/fail.
# shellcheck shell=bash

kills=${LUMIVOR_E2E_KILLS:-30}
control_dir=/etc/systemd/system.control/user-$uid.slice.d

# The host's state as one line, every part the promises speak of: the flag,
# the drop-ins of ours found by file name and anything left beside them,
# NeedDaemonReload of the units involved, the slice's memory limit and read
# bandwidth in the kernel, the legacy bandwidth drop-ins, and the keepers
# after a sweep.
crash_state() {
    sx sh -c '
        uid=$1 mm=$2
        [ -e /var/lib/qarno/lumivor/lumivor-enable ] && printf "flag " || printf "noflag "
        printf "dropins:%s " "$(find /usr/lib/systemd/system /etc/systemd/system -name "add-preload-qarno-lumivor-lib.conf" |
            sed "s|.*/\([^/]*\)\.service\.d/.*|\1|" | sort | tr "\n" ,)"
        printf "leftovers:%s " "$(find /usr/lib/systemd/system /etc/systemd/system \
            -name "add-preload-qarno-lumivor-lib.conf?*" | tr "\n" ,)"
        printf "reload:%s " "$(systemctl show -p NeedDaemonReload --value demo.service demo-second.service user-$uid.slice | grep . | sort -u | tr "\n" ,)"
        printf "preload:%s " "$(systemctl show -p Environment --value demo-second.service | grep -c LD_PRELOAD)"
        printf "memory:%s " "$(cat /sys/fs/cgroup/memory/user.slice/user-$uid.slice/memory.limit_in_bytes 2>/dev/null)"
        printf "read:%s " "$(grep "^$mm " /sys/fs/cgroup/blkio/user.slice/user-$uid.slice/blkio.throttle.read_bps_device 2>/dev/null | cut -d" " -f2)"
        printf "legacy:%s " "$(ls /etc/systemd/system.control/user-$uid.slice.d 2>/dev/null | grep -c BlockIO.*Bandwidth)"
        lumivor --stop-old-keepers --force >/dev/null 2>&1
        printf "keepers:%s\n" "$(systemctl list-units --all --no-legend --plain "lumivor-keeper-*" | wc -l)"
    ' sh "$uid" "$disk_mm"
}

# One kill: the action runs in the sandbox and is killed after DELAY
# seconds (if it still runs), then it runs again to its end. Sets rc to the
# second run's status.
kill_and_rerun() { # DELAY ARG...
    local delay=$1
    shift
    capture sx sh -c '
        d=$1; shift
        lumivor "$@" >/dev/null 2>&1 &
        p=$!
        sleep "$d"
        kill -KILL "$p" 2>/dev/null
        wait "$p" 2>/dev/null
        timeout 120 lumivor "$@" >/dev/null 2>/tmp/durable-rerun.err
        echo $?' sh "$delay" "$@"
    rc=$out
}

# Seconds a plain run of the action takes, as a decimal, plus a tenth: the
# kills fall anywhere in it and a little after.
run_seconds() {
    local t0 t1
    t0=$(date +%s.%N)
    sx lumivor "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    awk "BEGIN{printf \"%.3f\", ($t1 - $t0) * 1.1}"
}
random_delay() { awk -v m="$1" -v r="$RANDOM" 'BEGIN{printf "%.3f", m * r / 32767}'; }

# Runs the kills of one action: WANT is an extended regular expression the
# state line must match after each re-run; SETUP (may be empty) is run in
# the sandbox before each kill.
crash_action() { # NAME WANT SETUP ARG...
    local name=$1 want=$2 setup=$3 i span delay state bad=0 first=""
    shift 3
    [ -z "$setup" ] || sx sh -c "$setup" >/dev/null 2>&1
    span=$(run_seconds "$@")
    for i in $(seq 1 "$kills"); do
        [ -z "$setup" ] || sx sh -c "$setup" >/dev/null 2>&1
        delay=$(random_delay "$span")
        kill_and_rerun "$delay" "$@"
        state=$(crash_state)
        if [ "$rc" != 0 ] || ! grep -Eq "$want" <<<"$state"; then
            bad=$((bad + 1))
            [ -n "$first" ] || first="killed after $delay s: re-run status $rc, $state; $(sx cat /tmp/durable-rerun.err 2>/dev/null | head -3)"
        fi
    done
    if [ "$bad" = 0 ]; then
        pass "$name: killed at $kills random points in its ${span} s, each re-run brings the host to its promised state"
    else
        fail "$name: $bad of $kills killed runs were not repaired by a re-run" "$first"
    fi
}

section "killed runs are repaired by running them again"
t_crash=$(date +%s)
mem_crash=201326592 read_crash=3145728
clean='leftovers: reload:no, '
quiet lumivor --disable
# A process of the user keeps the slice, and its cgroups, up throughout.
sx systemd-run -q --unit durable-holder --slice "user-$uid.slice" --uid "$uid" sleep 3600
crash_action "--enable" "^flag dropins:demo, $clean" "" --enable
crash_action "--register-service demo-second" "^flag dropins:demo,demo-second, ${clean}preload:1 " "" \
    --register-service demo-second
crash_action "--unregister-service demo-second" "^flag dropins:demo, ${clean}preload:0 " \
    "lumivor --register-service demo-second" --unregister-service demo-second
crash_action "--set-limits" "${clean}preload:0 memory:$mem_crash read:$read_crash .*keepers:0$" "" \
    --set-limits "--user=$user" "--memory-limit=$mem_crash" "--blk-io-read=$disk $read_crash" \
    "--blk-io-write=$disk 4194304"
# A slice written the way set-property of systemd 252 wrote it under the
# legacy names: both bandwidth drop-ins, whose read side systemd has lost.
legacy_setup="mkdir -p $control_dir &&
printf '[Slice]\\nBlockIOReadBandwidth=\\nBlockIOReadBandwidth=/dev/$disk $read_crash\\n' >$control_dir/50-BlockIOReadBandwidth.conf &&
printf '[Slice]\\nBlockIOWriteBandwidth=\\nBlockIOWriteBandwidth=/dev/$disk 4194304\\n' >$control_dir/50-BlockIOWriteBandwidth.conf &&
systemctl daemon-reload"
crash_action "--migrate-limits" "${clean}preload:0 memory:$mem_crash read:$read_crash legacy:0 keepers:0$" \
    "$legacy_setup" --migrate-limits
crash_action "--disable" "^noflag dropins: $clean" "lumivor --enable" --disable
sx systemctl stop durable-holder.service
quiet lumivor --set-default-limits "--user=$user"
echo "    killed-run checks took $(($(date +%s) - t_crash)) s"
