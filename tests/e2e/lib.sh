# Shared by scripts/e2e and the demo: running things in the sandbox host and
# reading what the kernel and systemd say there. Source it with $repo set.
# shellcheck shell=bash

sandbox="$repo/scripts/sandbox"
dropin_name=add-preload-qarno-lumivor-lib.conf
flag=/var/lib/qarno/lumivor/lumivor-enable
preload=/usr/lib64/kv/libqarno_setuid.so
no_limits_memory=1098412116148224

# Runs a command in the sandbox; its output and status are the command's.
sx() { "$sandbox" exec "$@"; }

# Runs lumivor in the sandbox, never longer than two minutes.
lumivor() { sx timeout 120 lumivor "$@"; }

# Captures a run: sets out, err and rc.
capture() {
    local o e
    o=$(mktemp -p "$scratch") e=$(mktemp -p "$scratch")
    "$@" >"$o" 2>"$e"
    rc=$?
    out=$(cat "$o") err=$(cat "$e")
    rm -f "$o" "$e"
}

# Prints a command line the way a user would type it.
show_cmd() {
    local a line=""
    for a in "$@"; do
        case "$a" in
            *[!A-Za-z0-9_./=:,@%+-]*|"") line="$line '${a//\'/\'\\\'\'}'" ;;
            *) line="$line $a" ;;
        esac
    done
    echo "\$${line}"
}

indent() { sed 's/^/    /'; }

# Shows what the last capture printed, indented; nothing when it was silent.
show_output() {
    [ -z "$out" ] || printf '%s\n' "$out" | indent
    [ -z "$err" ] || printf '%s\n' "$err" | indent
}

# Unit state and properties.
unit_prop() { sx systemctl show -p "$2" --value "$1"; }
main_pid() { unit_prop "$1" MainPID; }
environ_of() { sx sh -c 'tr "\0" "\n" </proc/$1/environ' sh "$1"; }

# cgroup of a process in one v1 hierarchy, as the sandbox sees it.
cgroup_of() { sx sh -c 'sed -n "s/^[0-9]*:$2:\(.*\)/\1/p" /proc/$1/cgroup' sh "$1" "$2"; }

# A kernel control file of a user's slice.
slice_file() {  # slice_file UID HIERARCHY FILE
    sx cat "/sys/fs/cgroup/$2/user.slice/user-$1.slice/$3"
}

# The whole disk that holds the root file system: "NAME MAJ:MIN", from sysfs.
root_disk() {
    sx sh -c '
        mm=$(mountpoint -d /)
        d=$(readlink -f /sys/dev/block/$mm)
        [ -e "$d/partition" ] && d=$(dirname "$d")
        echo "$(basename "$d") $(cat "$d/dev")"'
}

# Asks the demo service (state directory $1) for a worker of uid $2; prints
# "PID RESULT ERRNO" of the worker's setuid.
demo_work() { sx /usr/local/libexec/lumivor-e2e/demo-service --request "$1" "$2"; }

keepers_loaded() { sx systemctl list-units --all --no-legend --plain 'lumivor-keeper-*'; }
