# Sourced by run before the removal: a hosting user against the run lock
# and the lock files on a real host (the package's tmpfiles.d entry, the
# kernel's own /dev and fs.protected_regular as the distribution sets it),
# and root's slice. Uses run's helpers (cmd, verdict, show) and users.
# shellcheck shell=bash

as_site1() { setpriv --reuid="$UID1" --regid="$(id -g "$USER1")" --clear-groups "$@"; }

if [ "$HAVE_PROGRAM" = 1 ]; then
    # Limits are set only while the Resource Controller is on; the checks
    # after these expect the state they found, so it is put back at the end.
    hostsafe_was=$("$LUMIVOR" --status 2>/dev/null)
    cmd "$LUMIVOR" --enable
    rl=$(stat -c '%u %a %F' /run/lumivor 2>/dev/null || echo absent)
    verdict hostsafe-run-lock-dir "/run/lumivor: $rl" [ "$rl" = "0 700 directory" ]

    # The old place of the run lock, created and held by a hosting user.
    rm -f /run/lock/lumivor.lock
    as_site1 sh -c 'umask 077; : >/run/lock/lumivor.lock &&
        { flock -n /run/lock/lumivor.lock sleep 300 </dev/null >/dev/null 2>&1 & echo $! >/tmp/hostsafe-hold; }'
    sleep 0.5
    cmd timeout 20 "$LUMIVOR" --set-limits --user="$USER2" --memory-limit="$MEM_LIMIT"
    v=$(show MemoryLimit "user-$UID2.slice")
    [ "$v" = "$MEM_LIMIT" ] || v="$v$(show MemoryMax "user-$UID2.slice")"
    verdict hostsafe-foreign-lock-ignored "status $STATUS, $USER2 memory $v" \
        eval '[ "$STATUS" = 0 ] && [ "${v#*"$MEM_LIMIT"}" != "$v" ]'
    hold=$(cat /tmp/hostsafe-hold 2>/dev/null)
    [ -n "$hold" ] && kill $(pgrep -P "$hold") "$hold" 2>/dev/null
    rm -f /run/lock/lumivor.lock /tmp/hostsafe-hold
    cmd "$LUMIVOR" --set-default-limits --user="$USER2"

    # A lock directory the hosting user made, with a link to a root-only file.
    victim=/etc/hostsafe-victim
    ( umask 077; printf 'root only\n' >"$victim" )
    name=$(printf %s "$DROPIN" | md5sum | cut -c1-32)
    mv /run/lock/files /run/lock/files.hostsafe
    as_site1 sh -c 'mkdir /run/lock/files && ln -s "$1" "/run/lock/files/$2"' sh "$victim" "$name"
    cmd "$LUMIVOR" --register-service=demo
    verdict hostsafe-planted-lock-link "status $STATUS, victim: $(cat "$victim"), $(printf '%s' "$STDERR" | grep Refusing)" \
        eval '[ "$STATUS" = 1 ] && [ "$(cat "$victim")" = "root only" ]'
    rm -rf /run/lock/files "$victim"
    mv /run/lock/files.hostsafe /run/lock/files

    cmd "$LUMIVOR" --set-limits --user=root --memory-limit=1048576
    verdict hostsafe-root-slice "status $STATUS, $(printf '%s' "$STDERR" | grep root)" \
        eval '[ "$STATUS" = 1 ] && [ ! -e /etc/systemd/system.control/user-0.slice.d/50-MemoryLimit.conf ] && [ ! -e /etc/systemd/system.control/user-0.slice.d/50-MemoryMax.conf ]'
    [ "$hostsafe_was" = enabled ] || cmd "$LUMIVOR" --disable
fi
