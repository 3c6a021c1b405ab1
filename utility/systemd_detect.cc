#include "utility/systemd_detect.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/cleanup.h"

namespace {

const char systemd_word[] = "systemd";

}  // namespace

int is_systemd() {
    char buf[128];

    {
        File f(fopen("/proc/1/comm", "re"));
        if (!f || !fgets(buf, sizeof buf, f.get())) return 0;
        if (strstr(buf, systemd_word)) return 1;
    }

    {
        // NUL-separated arguments: the terminator we add and the first NUL
        // of the file leave only the program path for strstr and readlink.
        File f(fopen("/proc/1/cmdline", "re"));
        if (!f) return 0;
        size_t n = fread(buf, 1, sizeof buf - 1, f.get());
        if (n == 0) return 0;
        buf[n] = '\0';
        if (strstr(buf, systemd_word)) return 1;
    }

    // Some distributions start systemd as /sbin/init, a link to it.
    char target[4096];
    ssize_t len = readlink(buf, target, sizeof target);
    if (len < 0) {
        perror("readlink(cmdline) failed");
        return 0;
    }
    if (static_cast<size_t>(len) >= sizeof target) {
        fputs("readlink(cmdline) returned too long string\n", stderr);
        return 0;
    }
    target[len] = '\0';
    return strstr(target, systemd_word) ? 1 : 0;
}
