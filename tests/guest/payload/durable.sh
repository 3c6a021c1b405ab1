# shellcheck shell=bash disable=SC2016
# Limits that hold: sourced by run twice, in two boots of the same disk.
#
#   . durable.sh first    at the end of the first boot's checks: installs the
#                         package again, switches the Resource Controller on,
#                         sets every limit this host enforces on site3, and
#                         checks each one after the change, after a
#                         daemon-reload and after the slice was stopped and
#                         started again; then asks for a second boot.
#   . durable.sh resume   early in every boot: returns at once unless the
#                         first boot asked for this one. Then the same
#                         checks after the reboot and after --register-service
#                         of another service, and the package's removal with
#                         the panel's helper failing; ends the run.
#
# After each step both the kernel's file and --show-limits must still show
# every limit. The second boot is asked for with the file reboot-wanted in
# the output directory (scripts/guest boots the disk again when it finds
# it). Needs run's record/verdict/cmd/note, MODE, DISK, DISKNUM, LUMIVOR,
# FLAG and OUT.

DUR_STATE=/var/lib/lumivor-durable
DUR_USER=site3 DUR_UID=10003
DUR_SLICE=user-$DUR_UID.slice
DUR_CPU=30                      # percent of one CPU
DUR_MEM=201326592               # 192 MiB
DUR_HIGH=167772160              # 160 MiB
DUR_TASKS=77
DUR_RBPS=3145728 DUR_WBPS=4194304 DUR_RIOPS=111 DUR_WIOPS=222

# The limit kinds this host enforces: memory high and IOPS on cgroup v2 only.
dur_kinds() {
    if [ "$MODE" = unified ]; then
        echo cpu memory memory-high tasks read-bps write-bps read-iops write-iops
    else
        echo cpu memory tasks read-bps write-bps
    fi
}

# A kernel file of the slice: in the v2 tree, or in the v1 hierarchy given.
dur_file() { # V1-HIERARCHY FILE
    if [ "$MODE" = unified ]; then
        cat "/sys/fs/cgroup/user.slice/$DUR_SLICE/$2" 2>/dev/null
    else
        cat "/sys/fs/cgroup/$1/user.slice/$DUR_SLICE/$2" 2>/dev/null
    fi
}

# The kernel's value for one kind, as "file: value", and whether it is the
# limit set (status).
dur_kernel() { # KIND
    local v io
    io=$(dur_file blkio io.max | grep "^$DISKNUM ")
    case $1 in
        cpu)
            if [ "$MODE" = unified ]; then
                v=$(dur_file x cpu.max); echo "cpu.max '$v'"; [ "${v%% *}" = $((DUR_CPU * 1000)) ]
            else
                v=$(dur_file cpu,cpuacct cpu.cfs_quota_us); echo "cpu.cfs_quota_us '$v'"; [ "$v" = $((DUR_CPU * 1000)) ]
            fi ;;
        memory)
            if [ "$MODE" = unified ]; then
                v=$(dur_file x memory.max); echo "memory.max '$v'"
            else
                v=$(dur_file memory memory.limit_in_bytes); echo "memory.limit_in_bytes '$v'"
            fi
            [ "$v" = "$DUR_MEM" ] ;;
        memory-high) v=$(dur_file x memory.high); echo "memory.high '$v'"; [ "$v" = "$DUR_HIGH" ] ;;
        tasks) v=$(dur_file pids pids.max); echo "pids.max '$v'"; [ "$v" = "$DUR_TASKS" ] ;;
        read-bps|write-bps)
            local want=$DUR_RBPS key=rbps f=read_bps_device
            [ "$1" = write-bps ] && want=$DUR_WBPS key=wbps f=write_bps_device
            if [ "$MODE" = unified ]; then
                echo "io.max '$io'"; printf '%s' "$io" | grep -q " $key=$want\( \|$\)"
            else
                v=$(dur_file blkio "blkio.throttle.$f" | tr '\n' ' ')
                echo "blkio.throttle.$f '$v'"; printf '%s' "$v" | grep -q "$DISKNUM $want"
            fi ;;
        read-iops) echo "io.max '$io'"; printf '%s' "$io" | grep -q " riops=$DUR_RIOPS\( \|$\)" ;;
        write-iops) echo "io.max '$io'"; printf '%s' "$io" | grep -q " wiops=$DUR_WIOPS\( \|$\)" ;;
    esac
}

# What --show-limits must say for one kind.
dur_shown() { # KIND
    case $1 in
        cpu) echo "\"cpu_quota\": $DUR_CPU," ;;
        memory) echo "\"memory_limit\": $DUR_MEM," ;;
        memory-high) echo "\"memory_high\": $DUR_HIGH," ;;
        tasks) echo "\"tasks_max\": $DUR_TASKS," ;;
        read-bps) echo "\"read_bps\": $DUR_RBPS," ;;
        write-bps) echo "\"write_bps\": $DUR_WBPS," ;;
        read-iops) echo "\"read_iops\": $DUR_RIOPS," ;;
        write-iops) echo "\"write_iops\": $DUR_WIOPS}" ;;
    esac
}

# A process of the user in the slice, which keeps the slice (and its
# cgroups) up; started again when it is gone.
dur_hold() {
    systemctl -q is-active durable-holder.service 2>/dev/null ||
        systemd-run -q --unit durable-holder --slice "$DUR_SLICE" --uid "$DUR_UID" sleep 3600
    sleep 1
}

# One row of the table per kind: the kernel's file and --show-limits after
# the step.
dur_check() { # STEP
    local kind k s
    cmd "$LUMIVOR" --show-limits --user=$DUR_USER
    s=$STDOUT
    for kind in $(dur_kinds); do
        if k=$(dur_kernel "$kind") && printf '%s' "$s" | grep -qF "$(dur_shown "$kind")"; then
            pass "durable-$kind-$1" "$k"
        else
            fail "durable-$kind-$1" "$k; --show-limits: $s"
        fi
    done
}

dur_first() {
    local deb args
    deb=$(ls "$HERE"/lumivor_*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || { skip durable "no package in the payload"; return 0; }
    note "---- durability: limits through daemon-reload, slice restart, reboot, registration"
    cmd apt-get install -y "$deb"
    verdict durable-install "status $STATUS" [ "$STATUS" = 0 ]
    install -m 0755 "$HERE/register_service" /usr/local/vrm/admin/sbin/register_service
    id "$DUR_USER" >/dev/null 2>&1 || useradd -u $DUR_UID -g vrmcln -M -d /var/www/vhosts/site3 -s /bin/sh $DUR_USER
    cmd "$LUMIVOR" --enable
    verdict durable-enable "status $STATUS${STDERR:+: $STDERR}" [ "$STATUS" = 0 ]
    dur_hold
    args=(--set-limits --user=$DUR_USER --cpu-quota=$DUR_CPU --memory-limit=$DUR_MEM --tasks-max=$DUR_TASKS
          "--blk-io-read=$DISK $DUR_RBPS" "--blk-io-write=$DISK $DUR_WBPS")
    [ "$MODE" = unified ] &&
        args+=(--memory-high=$DUR_HIGH "--blk-io-read-iops=$DISK $DUR_RIOPS" "--blk-io-write-iops=$DISK $DUR_WIOPS")
    cmd "$LUMIVOR" "${args[@]}"
    verdict durable-set-limits "status $STATUS${STDERR:+: $STDERR}" [ "$STATUS" = 0 ]
    dur_check set
    cmd systemctl daemon-reload
    dur_check daemon-reload
    systemctl stop durable-holder.service
    systemctl stop "$DUR_SLICE"
    dur_hold
    dur_check slice-restart
    # The rest after a reboot of this disk: what the results hold so far
    # comes back with the next boot's.
    mkdir -p "$DUR_STATE"
    cp "$RES" "$DUR_STATE/results.tsv"
    cp "$CMDLOG" "$DUR_STATE/commands.log"
    touch "$DUR_STATE/resume" "$OUT/reboot-wanted"
    note "durability: second boot asked for"
}

dur_resume() {
    [ -e "$DUR_STATE/resume" ] || return 0
    rm -f "$DUR_STATE/resume" "$OUT/reboot-wanted"
    # This boot's run started its files afresh: the first boot's come first.
    { cat "$DUR_STATE/results.tsv"; cat "$RES"; } >"$RES.new" && mv "$RES.new" "$RES"
    { cat "$DUR_STATE/commands.log"; cat "$CMDLOG"; } >"$CMDLOG.new" && mv "$CMDLOG.new" "$CMDLOG"
    [ -f "$OUT/journal.txt" ] && mv "$OUT/journal.txt" "$OUT/journal-boot1.txt"
    FAILED=0
    grep -q "	FAIL	" "$RES" && FAILED=1
    note "---- durability, second boot: $(cut -d' ' -f1 /proc/uptime) s up"
    export DEBIAN_FRONTEND=noninteractive
    dur_hold
    dur_check reboot
    cmd "$LUMIVOR" --register-service cron
    verdict durable-register-cron "status $STATUS${STDERR:+: $STDERR}" [ "$STATUS" = 0 ]
    dur_check register-service

    # Removal with the panel's helper failing: the package goes only with the
    # host switched off (no drop-in of ours under the unit directories, the
    # flag gone, the limits lifted), or it stays with a message that says
    # what to do.
    printf '#!/bin/sh\necho "database is locked" >&2\nexit 1\n' >/usr/local/vrm/admin/sbin/register_service
    local before dropins status mem
    before=$(find /usr/lib/systemd/system /etc/systemd/system -name 'add-preload-qarno-lumivor-lib.conf*' | tr '\n' ' ')
    cmd apt-get remove -y lumivor
    status=$STATUS
    printf '%s\n%s\n' "$STDOUT" "$STDERR" >"$OUT/deb-remove-helper-failing.log"
    dropins=$(find /usr/lib/systemd/system /etc/systemd/system -name 'add-preload-qarno-lumivor-lib.conf*' | tr '\n' ' ')
    if [ "$MODE" = unified ]; then mem=$(dur_file x memory.max); else mem=$(dur_file memory memory.limit_in_bytes); fi
    local preloaded=""
    for u in cron demo; do
        tr '\0' '\n' </proc/"$(systemctl show -p MainPID --value $u.service)"/environ 2>/dev/null |
            grep -q '^LD_PRELOAD=' && preloaded="$preloaded $u"
    done
    if [ "$status" = 0 ]; then
        verdict remove-helper-failing "removed; drop-ins before: ${before:-none}; after: ${dropins:-none}; flag $([ -e "$FLAG" ] && echo present || echo gone); memory limit of $DUR_SLICE '$mem'; preloaded:${preloaded:- none}" \
            eval '[ -z "$dropins" ] && [ ! -e "$FLAG" ] && [ "$mem" != "$DUR_MEM" ] && [ -z "$preloaded" ]'
    else
        verdict remove-helper-failing "refused (status $status), says what to do: $(grep 'lumivor:' "$OUT/deb-remove-helper-failing.log" | tr '\n' ' ')" \
            eval 'grep -q "run .lumivor --disable. until it exits 0" "$OUT/deb-remove-helper-failing.log" && [ -x "$LUMIVOR" ]'
    fi
    # A reinstall finds the host as the removal left it.
    local deb
    deb=$(ls "$HERE"/lumivor_*.deb 2>/dev/null | head -1)
    install -m 0755 "$HERE/register_service" /usr/local/vrm/admin/sbin/register_service
    cmd apt-get install -y "$deb"
    cmd "$LUMIVOR" --status
    local word=$STDOUT
    dropins=$(find /usr/lib/systemd/system /etc/systemd/system -name 'add-preload-qarno-lumivor-lib.conf*' | tr '\n' ' ')
    verdict reinstall-consistent "--status: $word, drop-ins: ${dropins:-none}" \
        eval '{ [ "$word" = disabled ] && [ -z "$dropins" ]; } || { [ "$word" = enabled ] && [ -n "$dropins" ]; }'
    cmd apt-get purge -y lumivor
    exit $FAILED
}

case ${1:-} in
    first) dur_first ;;
    resume) dur_resume ;;
esac
