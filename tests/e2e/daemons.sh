# Sourced by scripts/e2e, with the host disabled: daemons that reload in
# place. demo-reload has ExecReload= (a HUP handler that keeps the main
# process, as sshd has); demo-second has none, so systemd restarts it on
# reload-or-try-restart. Both go through --enable, --unregister-service,
# --register-service and --disable; after each, /proc/MAINPID/maps of both
# must show the library exactly when the drop-in is there, and
# --verify-services must agree.
# shellcheck shell=bash

registry=/usr/local/vrm/admin/sbin/register_service

# The library in a process's map, read here without lumivor: "loaded" (the
# installed file), "stale" (a file since replaced) or "absent".
maps_state() { # PID
    local lines ino
    lines=$(sx cat "/proc/$1/maps" 2>/dev/null | grep -F " $preload")
    if [ -z "$lines" ]; then echo absent; return; fi
    ino=$(sx stat -c %i "$preload")
    if grep -q ' (deleted)$' <<<"$lines" || awk '{print $5}' <<<"$lines" | grep -qvx "$ino"; then
        echo stale
    else
        echo loaded
    fi
}

# What --verify-services says of one service: "running drop_in library".
verified() { # NAME
    sed -n "s/.*{\"name\": \"$1\", \"running\": \([a-z]*\), \"drop_in\": \([a-z]*\), \"library\": \"\([a-z]*\)\"}.*/\1 \2 \3/p" <<<"$verify_out"
}

# After an action: each service's main process and what --verify-services
# says. Expected: "SERVICE=STATE ..." with STATE loaded, absent or stale.
expect_maps() { # WHAT VERIFY-STATUS SERVICE=STATE...
    local what=$1 want_rc=$2 pair name state pid got v
    shift 2
    capture lumivor --verify-services
    verify_out=$out verify_rc=$rc verify_err=$err
    for pair in "$@"; do
        name=${pair%%=*} state=${pair#*=}
        pid=$(main_pid "$name.service")
        got=$(maps_state "$pid")
        check "$what: $name's main process (pid $pid) maps the library: $got, expected $state" \
            test "$got" = "$state"
        v=$(verified "$name")
        check "$what: --verify-services says of $name: ${v:-nothing}" \
            test "${v##* }" = "$state" -a "${v%% *}" = true
    done
    check "$what: --verify-services exits $want_rc ($verify_rc)${verify_err:+: $verify_err}" \
        test "$verify_rc" = "$want_rc"
}

# Whether the last capture's stdout names a restart of the service.
restarted() { grep -q "^Service '$1[.a-z]*' restarted: " <<<"$out"; }
reloads_of() { sx journalctl -q -o cat -u "$1.service" | grep -c 'reloaded in place'; }

section "daemons that reload in place: the library comes and goes with a restart"
sx "$registry" --add demo-reload
sx "$registry" --add demo-second
check "the reloading demo service starts" sx systemctl start demo-reload.service
check "the second demo service runs" sx systemctl start demo-second.service
expect_maps "before --enable" 0 demo-reload=absent demo-second=absent

r0=$(main_pid demo-reload.service) s0=$(main_pid demo-second.service) h0=$(reloads_of demo-reload)
capture lumivor --enable
show_output
check "--enable exits 0" test "$rc" = 0
r1=$(main_pid demo-reload.service) s1=$(main_pid demo-second.service)
check "--enable reloaded demo-reload first (its HUP handler ran), kept pid $r0, then restarted it ($r1) and said so" \
    eval '[ "$(reloads_of demo-reload)" -gt "$h0" ] && [ "$r1" != "$r0" ] && restarted demo-reload'
check "--enable restarted demo-second by its reload alone ($s0 -> $s1), with no restart line" \
    eval '[ "$s1" != "$s0" ] && ! restarted demo-second'
expect_maps "--enable" 0 demo-reload=loaded demo-second=loaded
read -r wpid wrc werr < <(demo_work /run/demo-reload "$uid")
check "a worker of demo-reload lands in user-$uid.slice" \
    grep -q "^/user.slice/user-$uid.slice\(/\|$\)" <<<"$(cgroup_of "${wpid:-0}" memory)"

capture lumivor --unregister-service demo-reload
show_output
check "--unregister-service=demo-reload exits 0 and names its restart" \
    eval '[ "$rc" = 0 ] && restarted demo-reload'
expect_maps "--unregister-service=demo-reload" 0 demo-reload=absent demo-second=loaded
read -r wpid wrc werr < <(demo_work /run/demo-reload "$uid")
check "a worker of the unregistered demo-reload stays in its cgroup" \
    grep -q "^/system.slice/demo-reload.service$" <<<"$(cgroup_of "${wpid:-0}" memory)"

capture lumivor --register-service demo-reload
show_output
check "--register-service=demo-reload exits 0 and names its restart" \
    eval '[ "$rc" = 0 ] && restarted demo-reload'
expect_maps "--register-service=demo-reload" 0 demo-reload=loaded demo-second=loaded

# A package upgrade: dpkg writes the new file beside the old and renames it
# over; the running services keep the old copy mapped.
sx sh -c "cp '$preload' '$preload.dpkg-new' && mv -f '$preload.dpkg-new' '$preload'"
expect_maps "the library replaced as dpkg does" 1 demo-reload=stale demo-second=stale
check "--verify-services names both services that run the old copy" \
    eval 'grep -q "demo-reload.*replaced copy" <<<"$verify_err" && grep -q "demo-second.*replaced copy" <<<"$verify_err"'
capture lumivor --enable --force
show_output
check "--enable --force exits 0, restarting demo-reload past its reload" \
    eval '[ "$rc" = 0 ] && restarted demo-reload'
expect_maps "--enable --force after the upgrade" 0 demo-reload=loaded demo-second=loaded

capture lumivor --unregister-service demo-second
show_output
check "--unregister-service=demo-second exits 0; its reload was a restart, no line" \
    eval '[ "$rc" = 0 ] && ! restarted demo-second'
expect_maps "--unregister-service=demo-second" 0 demo-reload=loaded demo-second=absent
capture lumivor --register-service demo-second
check "--register-service=demo-second exits 0" test "$rc" = 0
expect_maps "--register-service=demo-second" 0 demo-reload=loaded demo-second=loaded

capture lumivor --disable
show_output
check "--disable exits 0 and names the restart of demo-reload" \
    eval '[ "$rc" = 0 ] && restarted demo-reload && ! restarted demo-second'
expect_maps "--disable" 0 demo-reload=absent demo-second=absent

section "a stopped service stays stopped"
sx systemctl stop demo-reload.service
capture lumivor --enable
check "--enable exits 0" test "$rc" = 0
check "demo-reload is still stopped ($(unit_prop demo-reload.service ActiveState))" \
    test "$(unit_prop demo-reload.service ActiveState)" = inactive
capture lumivor --verify-services
check "--verify-services: demo-reload not running, its drop-in there ($(verify_out=$out; verified demo-reload))" \
    eval '[ "$rc" = 0 ] && verify_out=$out && [ "$(verified demo-reload)" = "false true absent" ]'
check "demo-reload starts with the library" sx systemctl start demo-reload.service
expect_maps "demo-reload started after --enable" 0 demo-reload=loaded demo-second=loaded
quiet_disable=$(lumivor --disable 2>&1) || echo "$quiet_disable" | indent

sx systemctl stop demo-reload.service demo-second.service
sx "$registry" --remove demo-reload
sx "$registry" --remove demo-second
check "the host ends disabled" test "$(sx lumivor --status)" = disabled
