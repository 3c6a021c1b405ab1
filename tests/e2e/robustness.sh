# Faults and races on the sandbox host: each case breaks one thing (the
# panel's helper failing, printing garbage or hanging, systemd unreachable,
# a directory read-only, /run/lock/files missing), runs lumivor, and checks
# its exit status, its message and what the host holds afterwards: the
# flag, the drop-ins byte for byte, what systemd loaded, leftovers, keepers.
# Then runs that race each other. Sourced by scripts/e2e after its main
# road, with the Resource Controller off; needs lib.sh and check/pass/fail.
# shellcheck shell=bash

helper=/usr/local/vrm/admin/sbin/register_service
unit_dir=/usr/lib/systemd/system
flag_dir=/var/lib/qarno/lumivor

# Puts a script body in place of the panel's register_service;
# real_helper puts the stand-in back.
fake_helper() {
    sx sh -c '[ -e "$1.real" ] || cp -p "$1" "$1.real"; printf "#!/bin/sh\n%s\n" "$2" >"$1"' \
        sh "$helper" "$1"
}
real_helper() { sx sh -c '[ ! -e "$1.real" ] || mv "$1.real" "$1"' sh "$helper"; }

# The fault set-ups, each a shell snippet run in a private mount namespace
# of the sandbox just before lumivor: what it mounts goes with the run.
read_only() { echo "mount --bind $1 $1 && mount -o remount,bind,ro $1"; }
ns_ro_flag_dir=$(read_only "$flag_dir")
ns_ro_unit_dir=$(read_only "$unit_dir")
# systemctl as root tries systemd's private socket, then the system bus.
ns_no_systemd="mount --bind /dev/null /run/systemd/private && mount --bind /dev/null /run/dbus/system_bus_socket"
ns_no_file_locks="mount -t tmpfs tmpfs /run/lock"

# lumivor_faulty SETUP ARG...: lumivor after the set-up, in its own mount
# namespace.
lumivor_faulty() {
    local setup=$1
    shift
    sx timeout 120 unshare -m --propagation private sh -c "$setup"' && exec lumivor "$@"' sh "$@"
}

# The host as the checks compare it: the flag, every file in the drop-in
# directories of both demo services with a digest of its bytes, what
# systemd loaded for them, and the keepers still loaded.
host_state() {
    sx sh -c '
        [ -e '"$flag"' ] && echo "flag: present" || echo "flag: absent"
        for u in demo demo-second; do
            d='"$unit_dir"'/$u.service.d
            if [ -d "$d" ]; then
                echo "$d/"
                find "$d" -mindepth 1 -printf "%P %m " -exec sh -c "md5sum <\"\$1\" | cut -c1-32" sh {} \;
            fi
            echo "$u.service loaded: $(systemctl show -p DropInPaths --value $u.service)"
        done
        echo "keepers: $(systemctl list-units --all --no-legend --plain "lumivor-keeper-*" | wc -l)"'
}

# fault_case NAME EXPECTED_RC MESSAGE EXPECTED_STATE: checks the last
# capture against the exit status, a line of its standard error and the
# host state.
fault_case() {
    local name=$1 want_rc=$2 message=$3 want_state=$4 state
    state=$(host_state)
    check "$name: exits $want_rc ($rc)" test "$rc" = "$want_rc"
    if grep -qF -- "$message" <<<"$err"; then
        pass "$name: says \"$message\""
    else
        fail "$name: says \"$message\"" "$err"
    fi
    if [ "$state" = "$want_state" ]; then
        pass "$name: the host holds what it should"
    else
        fail "$name: the host holds what it should" "$(diff <(echo "$want_state") <(echo "$state"))"
    fi
}

quiet() { "$@" >/dev/null 2>&1; }

section "faults: --enable"
real_helper
off_state=$(host_state)
cases=(
    "the panel's helper fails|fake_helper 'echo database is locked >&2; exit 1'|true|the services could not be listed, none was prepared"
    "the panel's helper prints garbage|fake_helper 'echo Traceback'|true|the services could not be listed, none was prepared"
    "/run/lock/files missing|true|$ns_no_file_locks|1 of 1 listed services could not be prepared"
    "systemd unreachable|true|$ns_no_systemd|1 of 1 listed services could not be prepared"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name prepare setup summary <<<"$c"
    eval "$prepare"
    capture lumivor_faulty "$setup" --enable
    real_helper
    # On, with no drop-in: the flag, and nothing else changed.
    fault_case "--enable, $name" 1 "Resource Controller is enabled, but $summary" \
        "$(sed 's/^flag: absent/flag: present/' <<<"$off_state")"
    quiet lumivor --disable
done

section "faults: --disable"
quiet lumivor --enable
on_state=$(host_state)
dropin_lost_state=$(sed 's/^flag: absent/flag: present/' <<<"$off_state")
cases=(
    "flag directory read-only|true|$ns_ro_flag_dir|Can't remove file '$flag': Read-only file system|dropin_lost_state"
    "unit directory read-only|true|$ns_ro_unit_dir|Resource Controller stays enabled: 1 of 1 listed services could not be released|on_state"
    "systemd unreachable|true|$ns_no_systemd|Resource Controller stays enabled: 1 of 1 listed services could not be released|on_state"
    "the panel's helper fails|fake_helper 'echo database is locked >&2; exit 1'|true|No drop-in of lumivor is left under the unit directories|off_state|0"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name prepare setup message want status <<<"$c"
    eval "$prepare"
    capture lumivor_faulty "$setup" --disable
    real_helper
    # The drop-ins are found by their file name without the panel's list:
    # a failing helper does not keep the host on.
    fault_case "--disable, $name" "${status:-1}" "$message" "${!want}"
    quiet lumivor --enable --force
done

section "faults: a hung helper (the panel's helpers are given 60 s)"
fake_helper 'exec sleep 600'
t0=$(date +%s)
# The report only reads and --disable changes the host: they do not wait
# for each other, both wait for the helper.
so=$(mktemp -p "$scratch") se=$(mktemp -p "$scratch")
lumivor --show-services >"$so" 2>"$se" &
show_pid=$!
capture lumivor --disable
wait "$show_pid"
show_rc=$?
t1=$(date +%s)
real_helper
killed="$helper did not finish within 60 s and was killed"
fault_case "--disable, the panel's helper hangs ($((t1 - t0)) s for both runs)" 0 "$killed" \
    "$off_state"
quiet lumivor --enable
rc=$show_rc out=$(cat "$so") err=$(cat "$se")
check "--show-services, the panel's helper hangs: exits 1 ($rc)" test "$rc" = 1
check "--show-services, the panel's helper hangs: prints one whole document ($out)" \
    test "$out" = '{"services": []}'
check "--show-services, the panel's helper hangs: says \"$killed\"" grep -qF "$killed" <<<"$err"
check "no hung helper is left running" test -z "$(sx pgrep -x sleep)"

section "faults: registration"
capture lumivor --register-service demo-second
check "demo-second registered (exit $rc)" test "$rc" = 0
# An edited drop-in: only a copy kept byte for byte comes back the same.
sx sh -c 'printf "# edited by hand\n" >>"$1" && systemctl daemon-reload' sh \
    "$unit_dir/demo-second.service.d/$dropin_name"
registered_state=$(host_state)
cases=(
    "--register-service again, /run/lock/files missing|$ns_no_file_locks|--register-service|Error occurred while locking the file"
    "--register-service again, systemd unreachable|$ns_no_systemd|--register-service|execution failed"
    "--unregister-service, systemd unreachable|$ns_no_systemd|--unregister-service|execution failed"
    "--unregister-service, unit directory read-only|$ns_ro_unit_dir|--unregister-service|Read-only file system"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name setup option message <<<"$c"
    capture lumivor_faulty "$setup" "$option" demo-second
    fault_case "$name" 1 "$message" "$registered_state"
done
quiet lumivor --unregister-service demo-second
unregistered_state=$(host_state)
for c in "/run/lock/files missing|$ns_no_file_locks|Error occurred while locking the file" \
         "systemd unreachable|$ns_no_systemd|execution failed"; do
    IFS='|' read -r name setup message <<<"$c"
    capture lumivor_faulty "$setup" --register-service demo-second
    # No drop-in and no empty directory left.
    fault_case "first --register-service, $name" 1 "$message" "$unregistered_state"
done

section "races"
# 100 rounds of --enable --force against --disable --force: each run exits
# 0, and after each round the flag is there exactly when the drop-in is.
t0=$(date +%s)
capture sx bash -c '
    bad=0 failed=0
    for i in $(seq 1 100); do
        lumivor --enable --force >/dev/null 2>&1 & a=$!
        lumivor --disable --force >/dev/null 2>&1 & b=$!
        wait $a || failed=$((failed + 1))
        wait $b || failed=$((failed + 1))
        f=0; d=0
        [ -e "$1" ] && f=1
        [ -e "$2" ] && d=1
        [ "$f" = "$d" ] || bad=$((bad + 1))
    done
    echo "$bad $failed"' sh "$flag" "$unit_dir/demo.service.d/$dropin_name"
# Not into "failed": that is the count of failed checks.
read -r bad race_failed <<<"$out"
check "100 enable/disable races: every run exits 0 (${race_failed:-?} failed, $(($(date +%s) - t0)) s)" \
    test "${race_failed:-x}" = 0
check "100 enable/disable races: flag present exactly when the drop-in is (${bad:-?} rounds disagree)" \
    test "${bad:-x}" = 0
quiet lumivor --enable --force
loaded=$(unit_prop demo.service DropInPaths)
check "after the races systemd has loaded what is on disk" \
    grep -q "$unit_dir/demo.service.d/$dropin_name" <<<"$loaded"

# 400 --set-limits at once: all succeed, the slice has the limit, and no
# keeper is left.
t0=$(date +%s)
limit=134217728
capture sx bash -c '
    pids=()
    for i in $(seq 1 400); do
        lumivor --set-limits --user=alice --memory-limit="$1" >/dev/null 2>&1 & pids+=($!)
    done
    failed=0
    for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
    echo "$failed"' sh "$limit"
check "400 parallel --set-limits: all exit 0 (${out:-?} failed, $(($(date +%s) - t0)) s)" \
    test "$out" = 0
# systemd's record of the slice: its cgroup may be gone with the last
# keeper when no process of the user runs.
v=$(unit_prop "user-$uid.slice" MemoryLimit)
check "400 parallel --set-limits: the slice's MemoryLimit is $limit ($v)" test "$v" = "$limit"
check "400 parallel --set-limits: no keeper unit is left loaded" test -z "$(keepers_loaded)"
quiet lumivor --set-default-limits --user=alice

# 8 register/unregister runs of one service at once: each exits 0, and
# systemd's view, the drop-in and the directory agree, with nothing left
# over.
capture sx bash -c '
    pids=()
    for i in 1 2 3 4; do
        lumivor --register-service demo-second >/dev/null 2>&1 & pids+=($!)
        lumivor --unregister-service demo-second >/dev/null 2>&1 & pids+=($!)
    done
    failed=0
    for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
    echo "$failed"'
check "8 parallel register/unregister runs: all exit 0 (${out:-?} failed)" test "$out" = 0
d="$unit_dir/demo-second.service.d"
loaded=$(unit_prop demo-second.service DropInPaths)
if sx test -e "$d/$dropin_name"; then
    check "8 parallel register/unregister runs: registered, loaded, exact text, nothing else in $d" \
        test "$loaded" = "$d/$dropin_name" -a "$(sx cat "$d/$dropin_name")" = "$expected_dropin" \
        -a "$(sx ls -A "$d")" = "$dropin_name"
else
    check "8 parallel register/unregister runs: unregistered, not loaded, no directory left" \
        test -z "$loaded" -a "$(sx sh -c "test -e '$d' && echo left")" = ""
fi
quiet lumivor --unregister-service demo-second
quiet lumivor --disable
check "the host ends disabled" test "$(sx lumivor --status)" = disabled
