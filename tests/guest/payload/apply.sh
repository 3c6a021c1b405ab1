# shellcheck shell=bash disable=SC2016
# --apply in the guest, from the installed package: the limits file reaches
# the kernel's files, a second apply changes nothing and starts no keeper,
# a dry run and a refused file change nothing, the packaged
# lumivor-apply.path (disabled until enabled) applies a changed file, and,
# where ansible-core is installed, the shipped playbook reports changed and
# then no change. Sourced by run while the Resource Controller is on; the
# users' limits are lifted again and /etc/lumivor is gone at the end.

LIMITS=/etc/lumivor/limits.conf
# The kernel's files of one user's limits: "cpu|memory|pids|write-bandwidth".
# A write bandwidth: on systemd 252 a read bandwidth set under the legacy
# name does not survive a reload of the slice once a "BlockIOWriteBandwidth="
# drop-in (which the no-limits set leaves) is read after it.
kernel_limits() { # UID
    local d
    if [ "$MODE" = unified ]; then
        d=$(slice_dir x "$1")
        printf '%s|%s|%s|%s\n' "$(read_file "$d/cpu.max")" "$(read_file "$d/memory.max")" \
            "$(read_file "$d/pids.max")" \
            "$(grep "^$DISKNUM " "$d/io.max" 2>/dev/null | sed -n 's/.* wbps=\([^ ]*\).*/\1/p')"
    else
        printf '%s|%s|%s|%s\n' "$(read_file "$(slice_dir cpu,cpuacct "$1")/cpu.cfs_quota_us")" \
            "$(read_file "$(slice_dir memory "$1")/memory.limit_in_bytes")" \
            "$(read_file "$(slice_dir pids "$1")/pids.max")" \
            "$(sed -n "s/^$DISKNUM //p" "$(slice_dir blkio "$1")/blkio.throttle.write_bps_device" 2>/dev/null)"
    fi
}
# What the file below asks for, as the kernel shows it.
want_limits() { # MEMORY-BYTES
    if [ "$MODE" = unified ]; then echo "30000 100000|$1|48|3000000"; else echo "30000|$1|48|3000000"; fi
}
slices_props() {
    systemctl show -p CPUQuotaPerSecUSec -p "$MEMORY_PROPERTY" -p TasksMax user-$UID1.slice user-$UID2.slice
}
keeper_lines_since() { journalctl --since "@$1" -o cat --no-pager 2>/dev/null | grep -c 'lumivor-keeper-'; }

APPLY_TEXT="# guest check
[Defaults]
cpu-quota=30
memory-limit=192M
tasks-max=48
blk-io-write=$DISK 3M

[Plan small]
memory-limit=160M

[User $USER2]
Plan=small

[User nobody-in-guest]
tasks-max=5
"
mkdir -p /etc/lumivor
printf '%s' "$APPLY_TEXT" >"$LIMITS"
# The users are at work: a unit in each slice keeps it, and so its kernel
# files, there.
for u in $UID1 $UID2; do systemd-run -q --unit "apply-check-$u" --slice "user-$u.slice" sleep 1200; done

before=$(slices_props)
cmd "$LUMIVOR" --apply --dry-run
note "apply dry-run JSON: $STDOUT"
verdict apply-dry-run "status $STATUS: $STDOUT" \
    eval '[ "$STATUS" = 0 ] && printf "%s" "$STDOUT" | grep -q "^{\"dry_run\": true, \"changed\": \[{\"user\": \"$USER1\", .*{\"user\": \"$USER2\", .*\"skipped\": \[{\"user\": \"nobody-in-guest\", \"reason\": \"no such user on this host\"}\], \"failed\": \[\]}$"'
verdict apply-dry-run-changes-nothing "$(slices_props | tr '\n' ' ')" [ "$(slices_props)" = "$before" ]

t0=$(date +%s)
cmd "$LUMIVOR" --apply
note "apply JSON: $STDOUT"
verdict apply "status $STATUS: $STDOUT${STDERR:+; stderr: $STDERR}" \
    eval '[ "$STATUS" = 0 ] && printf "%s" "$STDOUT" | grep -q "\"failed\": \[\]}$" && printf "%s" "$STDOUT" | grep -q "{\"user\": \"$USER2\", \"uid\": $UID2, \"limits\""'
v1=$(kernel_limits $UID1) v2=$(kernel_limits $UID2)
verdict apply-kernel "site1 $v1; site2 $v2" \
    eval '[ "$v1" = "$(want_limits 201326592)" ] && [ "$v2" = "$(want_limits 167772160)" ]'
left=$(keeper_units | tr '\n' ' ')
verdict apply-no-keeper-left "${left:-none}" [ -z "$left" ]

sleep 1
t1=$(date +%s)
cmd "$LUMIVOR" --apply
n=$(keeper_lines_since "$t1")
verdict apply-again-no-change "status $STATUS, keeper lines in the journal $n (first apply: $(keeper_lines_since "$t0")): $STDOUT" \
    eval '[ "$STATUS" = 0 ] && printf "%s" "$STDOUT" | grep -q "\"changed\": \[\], \"unchanged\": 2, " && [ "$n" = 0 ]'

state="$(kernel_limits $UID1) $(kernel_limits $UID2)"
printf '%s' "${APPLY_TEXT/memory-limit=192M/memory-limit=256M}" >"$LIMITS"
mkdir -p /etc/lumivor/limits.d
printf '[User %s]\ntasks-max=lots\n' "$USER1" >/etc/lumivor/limits.d/50-bad.conf
cmd "$LUMIVOR" --apply
verdict apply-bad-file "status $STATUS: $STDERR" \
    eval '[ "$STATUS" = 1 ] && [ -z "$STDOUT" ] && printf "%s" "$STDERR" | grep -q "^/etc/lumivor/limits.d/50-bad.conf:2: No or invalid value for tasks max"'
verdict apply-bad-file-changes-nothing "$(kernel_limits $UID1) $(kernel_limits $UID2)" \
    [ "$(kernel_limits $UID1) $(kernel_limits $UID2)" = "$state" ]
rm -f /etc/lumivor/limits.d/50-bad.conf
printf '%s' "$APPLY_TEXT" >"$LIMITS"

# Enabling makes the .wants directory when there is none; it goes again
# with the unit, so that the purge leaves the host as it was.
wants=/etc/systemd/system/paths.target.wants
had_wants=0
[ -d "$wants" ] && had_wants=1
enabled=$(systemctl is-enabled lumivor-apply.path 2>&1)
verdict apply-path-shipped-disabled "lumivor-apply.path: $enabled" [ "$enabled" = disabled ]
cmd systemctl enable --now lumivor-apply.path
printf '%s' "${APPLY_TEXT/memory-limit=160M/memory-limit=128M}" >"$LIMITS"
for _ in $(seq 1 150); do
    [ "$(kernel_limits $UID2)" = "$(want_limits 134217728)" ] && break
    sleep 0.2
done
v2=$(kernel_limits $UID2)
cmd journalctl -u lumivor-apply.service -o cat --no-pager
verdict apply-path-unit "site2 $v2; $(printf '%s\n' "$STDOUT" | grep '^{' | tail -1)" \
    [ "$v2" = "$(want_limits 134217728)" ]
cmd systemctl disable --now lumivor-apply.path
[ "$had_wants" = 1 ] || rmdir "$wants" 2>/dev/null

if command -v ansible-playbook >/dev/null; then
    # The shipped playbook, twice, against this host: changed, then not.
    cmd "$LUMIVOR" --set-default-limits --user=$USER1
    cmd "$LUMIVOR" --set-default-limits --user=$USER2
    rm -rf /etc/lumivor
    had_ansible_home=0
    [ -e /root/.ansible ] && had_ansible_home=1
    play_dir=$(mktemp -d)
    printf '%s' "$APPLY_TEXT" >"$play_dir/limits.conf"
    playbook=/usr/share/doc/lumivor/examples/limits-playbook.yml
    run_play() {
        # Ansible's own files stay in the scratch directory, out of root's home.
        cmd env ANSIBLE_NOCOLOR=1 ANSIBLE_HOME="$play_dir/home" ANSIBLE_LOCAL_TEMP="$play_dir/tmp" \
            ANSIBLE_REMOTE_TEMP="$play_dir/remote-tmp" \
            ansible-playbook -c local -i localhost, -e ansible_become=false \
            -e "limits_file=$play_dir/limits.conf" "$playbook"
    }
    applied() { printf '%s\n' "$STDOUT" | grep -A1 '^TASK \[Apply the limits\]' | tail -1 | cut -d: -f1; }
    recap() { printf '%s\n' "$STDOUT" | sed -n 's/.*\(changed=[0-9]*\).*\(failed=[0-9]*\).*/\1 \2/p' | tail -1; }
    run_play
    first="status $STATUS, apply task: $(applied), $(recap)"
    verdict ansible-first-run-changed "$first" eval '[ "$STATUS" = 0 ] && [ "$(applied)" = changed ]'
    v1=$(kernel_limits $UID1)
    verdict ansible-kernel "site1 $v1" [ "$v1" = "$(want_limits 201326592)" ]
    run_play
    verdict ansible-second-run-no-change "status $STATUS, apply task: $(applied), $(recap)" \
        eval '[ "$STATUS" = 0 ] && [ "$(applied)" = ok ] && [ "$(recap)" = "changed=0 failed=0" ]'
    rm -rf "$play_dir"
    # Whatever Ansible put in root's home goes, as the purge check wants.
    [ "$had_ansible_home" = 1 ] || rm -rf /root/.ansible
else
    skip ansible-playbook "ansible-core is installed in the d13-unified guest only"
fi

rm -rf /etc/lumivor
systemctl stop "apply-check-$UID1.service" "apply-check-$UID2.service"
cmd "$LUMIVOR" --set-default-limits --user=$USER1
cmd "$LUMIVOR" --set-default-limits --user=$USER2
