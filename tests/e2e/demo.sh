#!/bin/bash
# The main job of lumivor, run as a hosting administrator would, on the
# sandbox host (real systemd, PAM and cgroups; see scripts/sandbox). Shows
# each step, its command and its result; tears the sandbox down at the end.
# Expects build/lumivor and build/libqarno_setuid.so (scripts/demo builds
# them first).
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
scratch="$repo/build/demo-scratch"
# shellcheck source=lib.sh
. "$repo/tests/e2e/lib.sh"

[ "$(id -u)" = 0 ] || { echo "demo: must run as root" >&2; exit 1; }

n=0
step() { n=$((n + 1)); echo; echo "==> Step $n: $*"; }
note() { printf '%s\n' "$@" | sed 's/^/    # /'; }
# run CMD...: shows the command (as typed in the sandbox), its output and its
# exit status.
# On a host with a hybrid cgroup layout every lumivor run reports on stderr
# that it could not switch on the v2 controllers; after the first time the
# demo folds those lines into one.
v2_seen=0
run() {
    show_cmd "$@"
    capture sx "$@"
    local v2="^Could not enable '[a-z]*' cgroup v2 controller via "
    if [ "$v2_seen" = 1 ] && grep -q "$v2" <<<"$err"; then
        err=$(printf '%s\n' "[$(grep -c "$v2" <<<"$err") 'Could not enable ... cgroup v2 controller' lines, as in step 2]" \
                             "$(grep -v "$v2" <<<"$err")" | sed '/^$/d')
    elif grep -q "$v2" <<<"$err"; then
        v2_seen=1
    fi
    show_output
    echo "    -> exit status $rc"
}
slice_value() {  # slice_value HIERARCHY FILE
    local v
    if v=$(slice_file "$uid" "$1" "$2" 2>/dev/null); then
        echo "    $1/user.slice/user-$uid.slice/$2: ${v:-(empty)}"
    else
        echo "    $1/user.slice/user-$uid.slice/$2: (no such cgroup file)"
    fi
}
kernel_values() {
    local cpu_dir=cpu
    sx test -d /sys/fs/cgroup/cpu,cpuacct && cpu_dir=cpu,cpuacct
    slice_value "$cpu_dir" cpu.cfs_quota_us
    slice_value memory memory.limit_in_bytes
    slice_value blkio blkio.throttle.read_bps_device
    slice_value blkio blkio.throttle.write_bps_device
}

rm -rf "$scratch"; mkdir -p "$scratch"
cleanup() {
    echo
    echo "==> Tear down the sandbox host"
    "$sandbox" stop 2>&1 | indent
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "==> Boot the sandbox host: this machine's systemd as PID 1 of private namespaces"
"$sandbox" stop >/dev/null 2>&1
"$sandbox" start 2>&1 | indent
[ "${PIPESTATUS[0]}" = 0 ] || exit 1
note "running: $(sx systemctl is-active systemd-journald dbus systemd-logind | paste -s -d' ' -)" \
     "(journald dbus logind)"

uid=10001 user=alice
read -r disk disk_mm < <(root_disk)

step "The hosting users and the panel's registered services"
run getent passwd alice bob
run getent group vrmcln
run systemctl start demo.service
run systemctl is-active demo.service
run /usr/local/vrm/admin/sbin/register_service --list

step "What can this host limit?"
run lumivor --features
note "CPU needs the combined cpu,cpuacct hierarchy; this kernel has cpu and" \
     "cpuacct apart, so the CPU quota is offered only where the report says true."
if [ "$v2_seen" = 1 ]; then
    note "This host also mounts a cgroup v2 hierarchy beside the v1 ones" \
         "(/sys/fs/cgroup/unified); lumivor tries to switch cpu, memory and io" \
         "on there at every start and reports that it cannot."
fi
cpu=false
grep -q '"cpu": true' <<<"$out" && cpu=true
run lumivor --show-blk-io-devices

step "Switch the Resource Controller on"
run lumivor --status
pid_before=$(main_pid demo.service)
run lumivor --enable
run lumivor --status
note "demo.service was restarted: main pid $pid_before -> $(main_pid demo.service)"
run cat /usr/lib/systemd/system/demo.service.d/$dropin_name
run systemctl show -p Environment demo.service

step "Registered services"
run lumivor --show-services

step "The demo service switches to $user (uid $uid) for a piece of work"
note "Like sshd per connection, the service forks a worker per request that" \
     "calls setuid($uid); the preloaded library opens a PAM session first."
show_cmd /usr/local/libexec/lumivor-e2e/demo-service --request /run/demo "$uid"
read -r wpid wrc werr < <(demo_work /run/demo "$uid")
echo "    worker pid ${wpid:-?}, setuid result ${wrc:-?} (errno ${werr:-?})"
run grep -E '^(Uid|Gid):' "/proc/${wpid:-0}/status"
run grep -E ':(memory|cpu|cpu,cpuacct|blkio|name=systemd):' "/proc/${wpid:-0}/cgroup"
if [ "$cpu" != true ]; then
    note "systemd makes a cpu cgroup only for units with a CPU setting; lumivor" \
         "sets none on this host, so every process stays at the cpu root."
fi

step "Limit $user: memory and block I/O$([ "$cpu" = true ] && echo ' and CPU')"
args=(--set-limits "--user=$user" --memory-limit=268435456
      "--blk-io-read=$disk 1048576" "--blk-io-write=$disk 2097152")
[ "$cpu" = true ] && args+=(--cpu-quota=50)
run lumivor "${args[@]}"
if [ "$cpu" != true ]; then
    run lumivor --set-limits "--user=$user" --cpu-quota=50
fi
echo "    The kernel's own values for user-$uid.slice ($disk is $disk_mm):"
kernel_values
run systemctl list-units --all --no-legend 'lumivor-keeper-*'
note "no keeper unit is left behind"

step "Give $user the default (no) limits again"
run lumivor --set-default-limits "--user=$user"
kernel_values
note "memory back to $no_limits_memory bytes (999 TiB), the throttle entries gone"

step "Switch the Resource Controller off"
pid_before=$(main_pid demo.service)
run lumivor --disable
run lumivor --status
run ls /usr/lib/systemd/system/demo.service.d
note "demo.service was restarted without the library: main pid $pid_before -> $(main_pid demo.service)"

exit 0
