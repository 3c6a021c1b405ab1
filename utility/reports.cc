#include "utility/reports.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cleanup.h"
#include "common/config.h"
#include "common/exec.h"
#include "common/json_escape.h"
#include "utility/blkdev.h"
#include "utility/cgroups.h"
#include "utility/systemd_tools.h"

namespace {

// Block-I/O throttling is not enforced inside OpenVZ/Virtuozzo containers.
// systemd-detect-virt names them; a container without it still shows
// /proc/vz, but only the host that carries containers has /proc/vz/version.
bool in_openvz_container() {
    char *captured = nullptr;
    fork_execl_getout(&captured, SYSTEMD_DETECT_VIRT_PATH, SYSTEMD_DETECT_VIRT_NAME, "-c", nullptr);
    CString out(captured);
    if (out && strstr(out.get(), "openvz")) return true;
    struct stat st;
    return stat("/proc/vz", &st) == 0 && S_ISDIR(st.st_mode) &&
           stat("/proc/vz/version", &st) != 0;
}

const char *bool_word(bool b) { return b ? "true" : "false"; }

}  // namespace

char *get_vhosts_blk_io_dev_name(int quiet) {
    if (in_openvz_container()) {
        if (!quiet)
            fprintf(stderr,
                    "Failed to detect BlkIO device, disk I/O limits are not enforced inside "
                    "OpenVZ/Virtuozzo containers\n");
        return nullptr;
    }
    const char *dir = vrmConfGetDefaultByIndex(VRM_CONF_HTTPD_VHOSTS_D);
    return get_blk_io_dev_name_by_path(quiet, dir);
}

namespace {

// {"name": "..."} of the vhosts device, or {} when none was found.
std::string vhosts_blk_io_dev_json() {
    CString name(get_vhosts_blk_io_dev_name(1));
    CString escaped(name ? json_escape_dup(name.get()) : nullptr);
    if (!escaped) return "{}";
    return std::string("{\"name\": \"") + escaped.get() + "\"}";
}

// Every report is printed in one piece once it is whole, so that a run
// stopped while it looked things up leaves nothing half-written.
void print_report(const std::string &json) {
    fputs(json.c_str(), stdout);
    fflush(stdout);
}

}  // namespace

int features_report() {
    const int support = check_cg_support();
    const bool blkio = support & CG_BLKIO;
    bool vhosts_blkio = false;
    if (blkio) {
        CString name(get_vhosts_blk_io_dev_name(1));
        vhosts_blkio = name != nullptr;
    }
    printf("{\"cpu\": %s, \"cpuacct\": %s, \"memory\": %s, \"blkio\": %s, \"vhosts_blkio\": %s, "
           "\"pids\": %s}\n",
           bool_word(support & CG_CPU), bool_word(support & CG_CPUACCT),
           bool_word(support & CG_MEMORY), bool_word(blkio), bool_word(vhosts_blkio),
           bool_word(check_cg_placement() & CG_PLACE_PIDS));
    return 0;
}

int blk_io_devs_report() {
    BlkIoDevList list;
    init_blk_io_devs(&list);
    ScopeExit release_list([&] { free_blk_io_devs(&list); });
    if (get_blk_io_devs(1, &list) != 0) return 1;
    std::string json = "{ \"blk_io_devs\": [";
    for (uint64_t i = 0; i < list.count; i++) {
        CString escaped(json_escape_dup(list.items[i]));
        if (!escaped) {
            perror("Memory allocation failed");
            return 1;
        }
        json += i ? ", {\"name\": \"" : "{\"name\": \"";
        json += escaped.get();
        json += "\"}";
    }
    json += "], \"vhosts_blk_io_dev\": " + vhosts_blk_io_dev_json() + "}\n";
    print_report(json);
    return 0;
}

int vhosts_blk_io_dev_report() {
    std::string json = vhosts_blk_io_dev_json();
    print_report(json + "\n");
    return json != "{}" ? 0 : 1;
}
