# shellcheck shell=bash disable=SC2016,SC2034
# (conditions are handed to verdict in single quotes and evaluated there,
# with the locals of the function that calls it)
# Sourced by run, with the Resource Controller disabled and the package
# installed: Debian's own sshd and cron, registered through the panel's
# helper. sshd reloads in place (ExecReload= sends SIGHUP), cron has no
# ExecReload= and is restarted. After each action both main processes must
# map the library exactly when their drop-ins are there, and
# --verify-services must say so; a hosting user's cron job must run in the
# user's slice under the user's memory limit; sshd must keep accepting
# connections. What the main processes were before and after each action
# goes to daemons.txt.

DAEMONS=$OUT/daemons.txt
REGISTRY=/usr/local/vrm/admin/sbin/register_service
REGISTRY_DIR=/usr/local/vrm/etc
LIB=$LIBDIR/libqarno_setuid.so
CRON_OUT=/tmp/lumivor-cron-$USER1

# The library in a process's map, read here without lumivor: "loaded",
# "stale" (mapped from a file since replaced) or "absent".
lib_state() { # PID
    local lines ino
    lines=$(grep -F " $LIB" "/proc/$1/maps" 2>/dev/null)
    if [ -z "$lines" ]; then echo absent; return; fi
    ino=$(stat -c %i "$LIB" 2>/dev/null)
    if printf '%s\n' "$lines" | grep -q ' (deleted)$' ||
        printf '%s\n' "$lines" | awk '{print $5}' | grep -qvx "${ino:-none}"; then
        echo stale
    else
        echo loaded
    fi
}
# "PID STATE" of a unit's main process ("0 stopped" when it has none).
daemon() { # UNIT
    local pid
    pid=$(show MainPID "$1")
    if [ "${pid:-0}" = 0 ]; then echo "0 stopped"; else echo "$pid $(lib_state "$pid")"; fi
}

# Runs one action of lumivor; logs sshd's and cron's main processes before
# and after it, and the restarts it printed.
step() { # LABEL ARGS...
    local label=$1 ssh0 cron0 ssh1 cron1
    shift
    ssh0=$(daemon ssh.service) cron0=$(daemon cron.service)
    cmd "$LUMIVOR" "$@"
    STEP_STATUS=$STATUS STEP_OUT=$STDOUT
    ssh1=$(daemon ssh.service) cron1=$(daemon cron.service)
    STEP_RESTARTED=$(printf '%s\n' "$STEP_OUT" | sed -n "s/^Service '\([^']*\)' restarted: .*/\1/p" | tr '\n' ' ')
    printf '%-28s sshd %-16s -> %-16s cron %-16s -> %-16s status %s, restarted: %s\n' \
        "$label" "$ssh0" "$ssh1" "$cron0" "$cron1" "$STEP_STATUS" "${STEP_RESTARTED:-none}" >>"$DAEMONS"
}

# What --verify-services says of a service: "running drop_in library".
verified() { # NAME
    printf '%s' "$VERIFY_OUT" |
        sed -n "s/.*{\"name\": \"$1\", \"running\": \([a-z]*\), \"drop_in\": \([a-z]*\), \"library\": \"\([a-z]*\)\"}.*/\1 \2 \3/p"
}
# Both main processes in the given state, and --verify-services agreeing
# with the given exit status.
expect_daemons() { # CHECK-NAME STATE VERIFY-STATUS
    local name=$1 want=$2 want_rc=$3 s c vs vc
    s=$(daemon ssh.service) c=$(daemon cron.service)
    cmd "$LUMIVOR" --verify-services
    VERIFY_OUT=$STDOUT VERIFY_RC=$STATUS
    vs=$(verified ssh) vc=$(verified cron)
    printf '%-28s verify: status %s, ssh: %s, cron: %s\n' "  $name" "$VERIFY_RC" "$vs" "$vc" >>"$DAEMONS"
    verdict "$name" "sshd $s, cron $c; --verify-services status $VERIFY_RC: ssh '$vs', cron '$vc'" \
        eval '[ "${s#* }" = "$want" ] && [ "${c#* }" = "$want" ] && [ "${vs##* }" = "$want" ] && [ "${vc##* }" = "$want" ] && [ "$VERIFY_RC" = "$want_rc" ]'
}
# Installs a cron job of the hosting user that writes its /proc/self/cgroup,
# waits for it to run (cron starts jobs at the full minute), removes it, and
# leaves the job's cgroup (v2; v1: the memory hierarchy's) in JOB_CG and
# its unit's (v2; v1: systemd's own hierarchy) in JOB_UNIT_CG.
cron_job_cgroup() {
    local i=0
    rm -f "$CRON_OUT" "$CRON_OUT.new"
    printf '* * * * * cat /proc/self/cgroup >%s.new && mv %s.new %s\n' "$CRON_OUT" "$CRON_OUT" "$CRON_OUT" |
        crontab -u "$USER1" -
    note "cron job of $USER1 installed at $(date +%T); waiting for it to run"
    while [ ! -s "$CRON_OUT" ] && [ $i -lt 1300 ]; do sleep 0.1; i=$((i + 1)); done
    crontab -r -u "$USER1"
    if [ "$MODE" = unified ]; then
        JOB_CG=$(awk -F: '$1 == "0" {print $3}' "$CRON_OUT" 2>/dev/null)
        JOB_UNIT_CG=$JOB_CG
    else
        JOB_CG=$(awk -F: '$2 == "memory" {print $3}' "$CRON_OUT" 2>/dev/null)
        JOB_UNIT_CG=$(awk -F: '$2 == "name=systemd" {print $3}' "$CRON_OUT" 2>/dev/null)
    fi
    note "cron job ran at $(date +%T) in '${JOB_CG:-no output}' (unit: '${JOB_UNIT_CG:-}')"
    rm -f "$CRON_OUT" "$CRON_OUT.new"
}
ssh_answers() {
    ssh-keyscan -T 5 127.0.0.1 2>/dev/null | grep -q ' ssh-' ||
        timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/22 && head -c 8 <&3' 2>/dev/null | grep -q '^SSH-2.0'
}

if [ ! -x "$LUMIVOR" ]; then
    skip daemons "lumivor not installed"
else
    {
        echo "sshd (ssh.service, ExecReload=: $(show ExecReload ssh.service | grep -c path=) command)" \
             "and cron (cron.service, ExecReload=: $(show ExecReload cron.service | grep -c path=) command);"
        echo "main pid and the library in /proc/PID/maps, before -> after each action"
    } >"$DAEMONS"
    for unit in ssh.service cron.service; do
        systemctl -q is-active "$unit" || cmd systemctl start "$unit"
    done
    verdict daemons-running "ssh $(systemctl is-active ssh.service), cron $(systemctl is-active cron.service)" \
        eval 'systemctl -q is-active ssh.service && systemctl -q is-active cron.service'

    # The panel registers them: its records now list the demo, ssh and cron.
    mkdir -p "$REGISTRY_DIR"
    echo demo >"$REGISTRY_DIR/registered-services"
    cmd "$REGISTRY" --add ssh
    cmd "$REGISTRY" --add cron
    cmd "$REGISTRY" --list
    verdict daemons-listed "$STDOUT" eval 'printf "%s" "$STDOUT" | grep -q "\"ssh\"" && printf "%s" "$STDOUT" | grep -q "\"cron\""'
    expect_daemons daemons-before-enable absent 0
    # Without the library, Debian's cron PAM stack (no pam_systemd) leaves
    # the hosting user's job in cron's own cgroup.
    cron_job_cgroup
    verdict daemons-cron-job-unregistered "job of $USER1 in '${JOB_UNIT_CG:-no output}'" \
        eval 'case $JOB_UNIT_CG in /system.slice/cron.service*) true ;; *) false ;; esac'

    step "--enable" --enable
    verdict daemons-enable "status $STEP_STATUS, restarted: ${STEP_RESTARTED:-none}" \
        eval '[ "$STEP_STATUS" = 0 ] && printf "%s" "$STEP_RESTARTED" | grep -qw ssh'
    expect_daemons daemons-enable-maps loaded 0
    verdict daemons-sshd-answers-registered "ssh-keyscan or banner on 127.0.0.1:22" ssh_answers

    # A hosting user's cron job: in the user's slice, under its memory limit.
    cmd "$LUMIVOR" --set-limits "--user=$USER1" "--memory-limit=$MEM_LIMIT"
    if [ "$MODE" = unified ]; then memfile=$(slice_dir memory $UID1)/memory.max; else memfile=$(slice_dir memory $UID1)/memory.limit_in_bytes; fi
    cron_job_cgroup
    job_cg=$JOB_CG
    limit=$(read_file "$memfile")
    case $job_cg in /user.slice/user-$UID1.slice | /user.slice/user-$UID1.slice/*) job_in_slice=yes ;; *) job_in_slice=no ;; esac
    case $JOB_UNIT_CG in /user.slice/user-$UID1.slice/*) unit_in_slice=yes ;; *) unit_in_slice=no ;; esac
    verdict daemons-cron-job-in-slice "job of $USER1 at $(date +%T) in '${job_cg:-no output}' (unit: '$JOB_UNIT_CG'); $memfile: $limit" \
        eval '[ "$job_in_slice" = yes ] && [ "$unit_in_slice" = yes ] && [ "$limit" = "$MEM_LIMIT" ]'
    cmd "$LUMIVOR" --set-default-limits --user=$USER1

    # A reinstall of the package over itself replaces the library as an
    # upgrade does: the running services keep the old copy.
    if [ -n "${DEB:-}" ]; then
        ssh0=$(daemon ssh.service) cron0=$(daemon cron.service)
        cmd dpkg -i "$DEB"
        RE_STATUS=$STATUS RE_OUT="$STDOUT $STDERR"
        printf '%-28s sshd %-16s -> %-16s cron %-16s -> %-16s status %s\n' "reinstall of the package" \
            "$ssh0" "$(daemon ssh.service)" "$cron0" "$(daemon cron.service)" "$RE_STATUS" >>"$DAEMONS"
        verdict daemons-reinstall-names-stale "status $RE_STATUS; postinst: $(printf '%s' "$RE_OUT" | grep -E "needs a restart|lumivor:" | tr '\n' ' ')" \
            eval '[ "$RE_STATUS" = 0 ] && printf "%s" "$RE_OUT" | grep -q "Service .ssh. .* needs a restart" && printf "%s" "$RE_OUT" | grep -q "Service .cron. .* needs a restart"'
        expect_daemons daemons-reinstall-stale stale 1
        # sshd re-executes itself on SIGHUP (same pid, same environment), so
        # its reload alone maps the new file; cron is restarted by its reload.
        step "--enable --force" --enable --force
        verdict daemons-enable-force-after-reinstall "status $STEP_STATUS, restarted: ${STEP_RESTARTED:-none}" \
            [ "$STEP_STATUS" = 0 ]
        expect_daemons daemons-enable-force-maps loaded 0
    else
        skip daemons-reinstall-stale "no package in the payload"
    fi

    step "--unregister-service=ssh" --unregister-service=ssh
    s=$(daemon ssh.service) c=$(daemon cron.service)
    cmd "$LUMIVOR" --verify-services
    VERIFY_OUT=$STDOUT VERIFY_RC=$STATUS
    vs=$(verified ssh) vc=$(verified cron)
    printf '%-28s verify: status %s, ssh: %s, cron: %s\n' "  daemons-unregister-ssh" "$VERIFY_RC" "$vs" "$vc" >>"$DAEMONS"
    # The panel's records still list ssh: it runs without a drop-in and
    # without the library, which matches.
    verdict daemons-unregister-ssh "status $STEP_STATUS, restarted: ${STEP_RESTARTED:-none}; sshd $s, cron $c; --verify-services status $VERIFY_RC: ssh '$vs', cron '$vc'" \
        eval '[ "$STEP_STATUS" = 0 ] && printf "%s" "$STEP_RESTARTED" | grep -qw ssh && [ "${s#* }" = absent ] && [ "${c#* }" = loaded ] && [ "$vs" = "true false absent" ] && [ "$vc" = "true true loaded" ] && [ "$VERIFY_RC" = 0 ]'
    verdict daemons-sshd-answers-unregistered "ssh-keyscan or banner on 127.0.0.1:22" ssh_answers
    step "--register-service=ssh" --register-service=ssh
    verdict daemons-register-ssh "status $STEP_STATUS, restarted: ${STEP_RESTARTED:-none}" \
        eval '[ "$STEP_STATUS" = 0 ] && printf "%s" "$STEP_RESTARTED" | grep -qw ssh'
    expect_daemons daemons-register-ssh-maps loaded 0

    step "--disable" --disable
    verdict daemons-disable "status $STEP_STATUS, restarted: ${STEP_RESTARTED:-none}" \
        eval '[ "$STEP_STATUS" = 0 ] && printf "%s" "$STEP_RESTARTED" | grep -qw ssh'
    expect_daemons daemons-disable-maps absent 0
    verdict daemons-sshd-answers-disabled "ssh-keyscan or banner on 127.0.0.1:22" ssh_answers

    # The panel's records go again: the checks after this one see the demo
    # alone, as before.
    rm -rf "$REGISTRY_DIR"
    note "$(cat "$DAEMONS")"
fi
