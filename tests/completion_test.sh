#!/bin/bash
# The bash completion of lumivor: COMP_WORDS and COMP_CWORD in, COMPREPLY
# out. The system's tools it asks (getent, systemctl, lsblk) are replaced
# by shell functions with a fixed host: two hosting users of the group
# vrmcln (one by primary group, one listed as a member), other users before
# and between them in the password database, a few units, two disks.
#   tests/completion_test.sh COMPLETION-FILE
set -u
# shellcheck source=/dev/null
. "${1:?usage: completion_test.sh COMPLETION-FILE}"

getent() {
    case "$1 ${2:-}" in
        "passwd ")
            printf '%s\n' 'root:x:0:0:root:/root:/bin/bash' \
                'admin:x:1000:1000::/home/admin:/bin/sh' \
                'site1:x:10001:10000::/var/www/vhosts/site1:/bin/sh' \
                'www-data:x:33:33::/var/www:/usr/sbin/nologin' \
                'shop:x:10005:100::/var/www/vhosts/shop:/bin/sh' \
                'site2:x:10002:10000::/var/www/vhosts/site2:/bin/sh' ;;
        "group vrmcln") echo 'vrmcln:x:10000:shop' ;;
        *) return 2 ;;
    esac
}
systemctl() {
    [ "$1" = list-unit-files ] || return 1
    printf '%s\n' 'nginx.service      enabled enabled' \
        'getty@.service     enabled enabled' \
        'ssh.service        enabled enabled' \
        'sshd.service       alias   -' \
        'php8.2-fpm.service enabled enabled'
}
lsblk() { printf '%s\n' sda vdb; }

failed=0
# check LABEL "EXPECTED WORDS" WORD... (the last word is the one completed)
check() {
    local label=$1 expected=$2
    shift 2
    COMP_WORDS=(lumivor "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _lumivor
    local got="${COMPREPLY[*]}"
    if [ "$got" = "$expected" ]; then
        echo "ok   $label"
    else
        echo "FAIL $label: words '${COMP_WORDS[*]}' cword $COMP_CWORD"
        echo "     expected '$expected'"
        echo "     got      '$got'"
        failed=1
    fi
}

# Options.
check "all options on an empty word" "$(echo $_lumivor_options)" ""
check "options by prefix" "--set-default-limits --set-limits" --set
check "options after an action" "--cpu-quota=" --set-limits --user=site1 --c
check "options after an action" "--unregister-service= --user= --usage" --set-limits --u
check "--version is offered" "--verify-services --version" --ve
check "--migrate-limits is offered" "--migrate-limits" --mi
check "no option matches" "" --bogus
# User names, "=" a word break (the default): hosting users first.
check "users after --user=" "site1 shop site2 root admin www-data" --set-limits --user =
check "users by prefix" "site1 site2" --set-limits --user = si
check "users, value as the next word" "site1 shop site2 root admin www-data" --user ""
check "users, value as the next word" "shop" --user sh
# ... and with "=" not a word break: the whole word comes back.
check "users in one word" "--user=site1 --user=shop --user=site2" --user=s
check "units after --register-service=" "nginx ssh sshd php8.2-fpm" --register-service =
check "units by prefix" "ssh sshd" --register-service = ss
check "units after --unregister-service=" "php8.2-fpm" --unregister-service = p
check "units in one word" "--unregister-service=nginx" --unregister-service=n
check "block devices after --blk-io-read=" "sda vdb" --set-limits --blk-io-read =
check "block devices after --blk-io-write=" "vdb" --blk-io-write = v
check "block devices in one word" "--blk-io-write=sda" --blk-io-write=s
check "no candidates for numbers" "" --set-limits --cpu-quota =
check "no candidates for vhosts bandwidth" "" --vhosts-blk-io-read = 1
check "IOPS options by prefix" "--blk-io-read= --blk-io-read-iops=" --set-limits --blk-io-r
check "block devices after --blk-io-read-iops=" "sda vdb" --set-limits --blk-io-read-iops =
check "block devices after --blk-io-write-iops" "vdb" --blk-io-write-iops v
check "no candidates for tasks" "" --set-limits --tasks-max =
check "no candidates for memory high" "" --memory-high = 1
check "no candidates for vhosts IOPS" "" --vhosts-blk-io-write-iops = 1
check "reports by prefix" "--show-services --show-blk-io-devices --show-vhosts-blk-io-devices --show-limits" --sho
check "--verify-services is offered" "--verify-services" --veri
check "--apply is offered" "--apply" --ap
check "--dry-run after --apply" "--disable --dry-run" --apply --d
exit $failed
