# The preload library in a root process that switches between two hosting
# users, with the guest's own logind: perl (perl-base is in every image)
# runs as a transient service with the library preloaded and sets its real
# uid to site1, back to root, to site2 and back, three times over, with errno
# set to 4242 before each switch ($< = UID is setreuid(UID, -1)). Checked:
# errno after each switch, that the process stays in site1's session, the one
# warning that names both users, and the one descriptor left open
# (pam_systemd's reference to the session). Sourced by run with the helpers
# of run; enables the Resource Controller for the checks and disables it
# again.
# shellcheck shell=bash

cmd "$LUMIVOR" --enable
verdict alternating-enable "status $STATUS" [ "$STATUS" = 0 ]

ALTERNATING='
sub where {
    open(my $f, "<", "/proc/self/cgroup") or return "?";
    my ($named, $unified);
    while (<$f>) {
        chomp;
        my ($id, $controllers, $path) = split /:/, $_, 3;
        $named = $path if $controllers eq "name=systemd";
        $unified = $path if $id eq "0" && $controllers eq "";
    }
    return defined $named ? $named : $unified;
}
sub fds {
    my $tag = shift;
    opendir(my $d, "/proc/self/fd") or return;
    my @fds = grep { /^\d+$/ } readdir($d);
    closedir($d);
    for my $fd (sort { $a <=> $b } @fds) {
        my $target = readlink("/proc/self/fd/$fd");
        next if !defined $target || $target =~ m{^/proc/};
        my $flags = 0;
        if (open(my $info, "<", "/proc/self/fdinfo/$fd")) {
            while (<$info>) { $flags = oct($1) if /^flags:\s+(\d+)/; }
        }
        print "$tag $fd $target ", ($flags & 02000000 ? "cloexec" : "inherited"), "\n";
    }
}
# (no $$: systemd expands it in a command line)
print "pid ", readlink("/proc/self"), "\n";
fds("before");
for my $round (1 .. 3) {
    for my $uid ('"$UID1"', '"$UID2"') {
        $! = 4242;
        $< = $uid;
        my $err = $! + 0;
        my $now = $<;
        my $cg = where();
        $< = 0;
        print "switch $uid $now $err $cg $<\n";
    }
}
fds("after");
'
cmd systemd-run --quiet --wait --pipe --unit=alternating-switches \
    -E "LD_PRELOAD=$LIBDIR/libqarno_setuid.so" /usr/bin/perl -e "$ALTERNATING"
ALT_OUT=$STDOUT
alt_pid=$(printf '%s\n' "$ALT_OUT" | sed -n 's/^pid //p')
switches=$(printf '%s\n' "$ALT_OUT" | grep '^switch ')
first_cg=$(printf '%s\n' "$switches" | awk 'NR == 1 {print $5}')
session=$(printf '%s\n' "$first_cg" | sed -n "s|^/user.slice/user-$UID1.slice/session-\([^./]*\)\.scope\$|\1|p")
verdict alternating-errno-kept "$(printf '%s\n' "$switches" | awk '{print $2 ":" $4}' | tr '\n' ' ')" \
    eval '[ "$(printf "%s\n" "$switches" | grep -c "^switch \([0-9]*\) \1 4242 .* 0$")" = 6 ]'
verdict alternating-stays-in-first-session "$(printf '%s\n' "$switches" | awk '{print $5}' | sort | uniq -c | tr '\n' ' ')" \
    eval '[ -n "$session" ] && [ "$(printf "%s\n" "$switches" | awk "{print \$5}" | sort -u)" = "$first_cg" ]'
warnings=""
for _ in $(seq 1 50); do
    warnings=$(journalctl -b -q -o cat -t qarno_lumivor -p warning..warning "_PID=${alt_pid:-0}" 2>/dev/null)
    [ -n "$warnings" ] && break
    sleep 0.1
done
verdict alternating-warned-once "$warnings" \
    eval '[ "$(printf "%s\n" "$warnings" | wc -l)" = 1 ] && printf "%s" "$warnings" | grep -q "stays in $USER1.s slice user-$UID1.slice/session-$session.scope and cannot be moved to $USER2.s (uid $UID2)"'
new_fds=$(diff <(printf '%s\n' "$ALT_OUT" | sed -n 's/^before //p') <(printf '%s\n' "$ALT_OUT" | sed -n 's/^after //p') | sed -n 's/^> //p')
# systemd 258 and later track the session's leader by its pidfd and hand
# out no FIFO at all: then nothing at all may be left open.
verdict alternating-session-fifo "${new_fds:-none}" \
    eval '[ -z "$new_fds" ] || { [ "$(printf "%s\n" "$new_fds" | wc -l)" = 1 ] && printf "%s\n" "$new_fds" | grep -qx "[0-9]* /run/systemd/sessions/$session.ref cloexec"; }'

cmd "$LUMIVOR" --disable
verdict alternating-disable "status $STATUS" [ "$STATUS" = 0 ]
