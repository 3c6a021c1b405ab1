# The preload library inside a root daemon on the sandbox host, with real
# logind sessions: a root process (a transient service, so in no session
# at first) with its own syslog set-up switches with setresuid(u, u, 0) to
# alice and back to root, then to bob and back, three times over, with errno
# set to 4242 before each switch. Checked: the results and errno, where the
# process sits after each switch, the warning the library logs once when the
# process cannot leave alice's session, the host's own syslog lines, and the
# descriptors the switches leave open. Sourced by scripts/e2e after its main
# road; needs lib.sh and check/pass/fail.
# shellcheck shell=bash

section "a root process that switches between two hosting users"
bob_uid=10002 bob=bob
capture lumivor --enable
check "--enable exits 0" test "$rc" = 0

# Prints "pid P", "fd FD TARGET CLOEXEC" for every descriptor before the
# switches, "switch UID RESULT ERRNO CGROUP" for each, and "fd ..." again
# for the descriptors after them.
alternating='import ctypes, os, syslog
libc = ctypes.CDLL(None, use_errno=True)

def fds(tag):
    listed = os.listdir("/proc/self/fd")
    for fd in sorted(listed, key=int):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
            with open("/proc/self/fdinfo/" + fd) as info:
                flags = [int(l.split()[1], 8) for l in info if l.startswith("flags:")][0]
        except OSError:
            continue
        if target.startswith("/proc/"):
            continue
        print(tag, fd, target, "cloexec" if flags & 0o2000000 else "inherited")

def cgroup():
    lines = [l.rstrip("\n").split(":", 2) for l in open("/proc/self/cgroup")]
    named = [p for _, c, p in lines if c == "name=systemd"]
    return named[0] if named else [p for i, c, p in lines if i == "0"][0]

syslog.openlog("hostapp", syslog.LOG_PID, syslog.LOG_DAEMON)
syslog.setlogmask(syslog.LOG_UPTO(syslog.LOG_DEBUG))
print("pid", os.getpid())
syslog.syslog(syslog.LOG_INFO, "host line before the switches")
fds("before")
for _ in range(3):
    for uid in (10001, 10002):
        ctypes.set_errno(4242)
        rc = libc.setresuid(uid, uid, 0)
        err = ctypes.get_errno()
        where = cgroup()
        syslog.syslog(syslog.LOG_DEBUG, "host debug line as %d" % uid)
        ctypes.set_errno(0)
        back = libc.setresuid(0, 0, 0)
        print("switch", uid, rc, err, where, back)
fds("after")'
capture sx systemd-run --quiet --wait --pipe --unit=e2e-alternating \
    -E "LD_PRELOAD=$preload" /usr/bin/python3 -c "$alternating"
printf '%s\n' "$out" "$err" | indent
apid=$(sed -n 's/^pid //p' <<<"$out")
switches=$(grep '^switch ' <<<"$out")
alice_cg=$(sed -n '1s/^switch 10001 [^ ]* [^ ]* \([^ ]*\) .*/\1/p' <<<"$switches")
session=$(sed -n 's|^/user.slice/user-10001.slice/session-\([^./]*\)\.scope$|\1|p' <<<"$alice_cg")

check "every switch and every switch back succeeds, errno stays 4242 (6 switches)" \
    eval '[ "$(grep -c "^switch 1000[12] 0 4242 .* 0$" <<<"$switches")" = 6 ]'
check "the first switch moves the process into a session of alice's ($alice_cg)" \
    test -n "$session"
check "switching to $bob and back to alice leaves it in that session: logind starts no second session for a process already in one" \
    eval '[ "$(awk "{print \$5}" <<<"$switches" | sort -u)" = "$alice_cg" ]'

# journald may take a moment to store the lines.
warnings=""
for _ in $(seq 1 50); do
    warnings=$(sx journalctl -b -q -o cat -t qarno_lumivor -p warning..warning "_PID=${apid:-0}")
    [ -n "$warnings" ] && break
    sleep 0.1
done
printf '%s\n' "$warnings" | indent
check "the library warns once that the process stays in alice's session and cannot be moved to $bob's" \
    eval '[ "$(wc -l <<<"$warnings")" = 1 ] && grep -q "stays in alice.s slice user-10001.slice/session-$session.scope and cannot be moved to bob.s (uid 10002)" <<<"$warnings"'
errors=$(sx journalctl -b -q -o cat -t qarno_lumivor -p err "_PID=${apid:-0}")
check "the library logs no error for the switches" test -z "$errors"
host_lines=$(sx journalctl -b -q -o cat -t hostapp SYSLOG_FACILITY=3 "_PID=${apid:-0}")
check "the host's lines keep its ident, facility daemon and debug mask (7 lines)" \
    test "$(grep -c '^host ' <<<"$host_lines")" = 7

new_fds=$(diff <(sed -n 's/^before //p' <<<"$out") <(sed -n 's/^after //p' <<<"$out") | sed -n 's/^> //p')
echo "    descriptors the switches left open: ${new_fds:-none}"
check "the switches leave one descriptor open: pam_systemd's reference to alice's session, close-on-exec" \
    eval '[ "$(wc -l <<<"$new_fds")" = 1 ] && grep -qx "[0-9]* /run/systemd/sessions/$session.ref cloexec" <<<"$new_fds"'

capture lumivor --disable
check "--disable exits 0" test "$rc" = 0
