// libFuzzer target for lumivor's command line: an argument vector built from
// the input is parsed and validated by cmdline_parse, as main does, but no
// action is dispatched. Built and run by scripts/fuzz.
//
// The input: the first byte is the controller support set (its low four
// bits), the rest are the words after the program name, separated by NUL
// bytes (at most 64 of them).
//
// Nothing here may change the machine. The support set is set before
// parsing, so the cgroup probe (which on a cgroup v2 host would switch
// controllers on) never runs; the device that holds the virtual hosts is
// preset for the same reason (its lookup runs systemd-detect-virt). What is
// left reads the password database and stats names under /dev/.
//
// Besides the sanitizers, every run checks what callers rely on: a parse
// that ends in dispatch chose exactly one action, with a full service name
// for the service actions; the limit set only holds assignments that the
// support set allows, well formed, whose numbers are valid and were taken
// whole from the command line (a value that ends a word, never a cut one);
// root's slice is never the one an action changes; the run lock's wait is
// bounded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utility/cgroups.h"
#include "utility/cmdline.h"
#include "utility/limits.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// value is the end of one of the words as typed.
bool ends_a_word(const std::vector<std::string> &words, const std::string &value) {
    for (const std::string &w : words)
        if (w.size() >= value.size() && w.compare(w.size() - value.size(), value.size(), value) == 0)
            return true;
    return false;
}

void check_blk_io(const PropertyList &list, const char *property,
                  const std::vector<std::string> &words) {
    require(list.count <= list.capacity);
    require((list.capacity == 0) == (list.items == nullptr));
    std::string prefix = std::string(property) + "=/dev/";
    for (uint64_t i = 0; i < list.count; i++) {
        const char *item = list.items[i];
        require(starts_with(item, prefix.c_str()));
        const char *blank = strchr(item + prefix.size(), ' ');
        require(blank != nullptr);
        require(is_valid_number(blank + 1));
        require(ends_a_word(words, blank + 1));
        // One entry per device.
        for (uint64_t j = 0; j < i; j++)
            require(strncmp(list.items[j], item, static_cast<size_t>(blank - item) + 1) != 0);
    }
}

void check(const RunState &run, CmdlineResult result, const std::vector<std::string> &words) {
    require(result == CMDLINE_DISPATCH || result == CMDLINE_REFUSED ||
            result == CMDLINE_BAD_SYNTAX);
    if (result == CMDLINE_DISPATCH) {
        switch (run.action) {
        case OPT_HELP: case OPT_ENABLE: case OPT_DISABLE: case OPT_STATUS:
        case OPT_REGISTER_SERVICE: case OPT_UNREGISTER_SERVICE: case OPT_SHOW_SERVICES:
        case OPT_SHOW_BLK_IO_DEVICES: case OPT_SHOW_VHOSTS_BLK_IO_DEVICES:
        case OPT_SET_DEFAULT_LIMITS: case OPT_SET_LIMITS: case OPT_FEATURES:
        case OPT_STOP_OLD_KEEPERS: case OPT_VERSION: case OPT_MIGRATE_LIMITS:
        case OPT_SHOW_LIMITS: case OPT_USAGE: case OPT_VERIFY_SERVICES: case OPT_APPLY:
            break;
        default:
            require(false);
        }
        // A dry run never reaches an action that would change the host.
        require(!run.dry_run || run.action == OPT_APPLY || run.action == OPT_HELP);
        bool service_action =
            run.action == OPT_REGISTER_SERVICE || run.action == OPT_UNREGISTER_SERVICE;
        require(service_action == (run.service != nullptr));
        // Root's own slice is never changed.
        bool slice_action = run.action == OPT_SET_LIMITS || run.action == OPT_SET_DEFAULT_LIMITS ||
                            run.action == OPT_MIGRATE_LIMITS;
        require(!(slice_action && run.has_user && run.uid == 0));
    }
    require(run.lock_timeout <= 24 * 3600);
    if (run.service) {
        size_t n = strlen(run.service);
        require(n >= 8 && n <= 255 && strcmp(run.service + n - 8, ".service") == 0);
    }
    if (run.has_user) require(run.user != nullptr);

    const UserLimits &ul = *run.limits;
    if (ul.cpu_quota) {
        require(cg_support & CG_CPU);
        require(starts_with(ul.cpu_quota, "CPUQuota="));
        std::string value = ul.cpu_quota + strlen("CPUQuota=");
        if (!value.empty()) {
            require(value.back() == '%');
            value.pop_back();
            require(is_valid_number(value.c_str()));
            require(ends_a_word(words, value));
        }
    }
    if (ul.memory_limit) {
        require(cg_support & CG_MEMORY);
        require(starts_with(ul.memory_limit, "MemoryLimit="));
        const char *value = ul.memory_limit + strlen("MemoryLimit=");
        require(is_valid_number(value));
        require(ends_a_word(words, value));
    }
    if (!(cg_support & CG_BLKIO)) require(ul.blk_io_read.count == 0 && ul.blk_io_write.count == 0);
    check_blk_io(ul.blk_io_read, "BlockIOReadBandwidth", words);
    check_blk_io(ul.blk_io_write, "BlockIOWriteBandwidth", words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // Set before ul_init, which then finds it computed and probes nothing.
    const int support = data[0] & 15;
    cg_support = support;

    std::vector<std::string> words;
    const char *p = reinterpret_cast<const char *>(data + 1);
    const char *end = reinterpret_cast<const char *>(data + size);
    while (p < end && words.size() < 64) {
        const char *nul = static_cast<const char *>(memchr(p, '\0', static_cast<size_t>(end - p)));
        const char *stop = nul ? nul : end;
        words.emplace_back(p, stop);
        p = stop + 1;
    }
    // getopt permutes the vector, never the strings: keep both.
    std::vector<char *> argv;
    std::string program = "lumivor";
    argv.push_back(program.data());
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    {
        RunState run;
        run.limits = ul_init();
        require(run.limits != nullptr);
        run.vhosts_device = strdup("vda");
        require(run.vhosts_device != nullptr);
        CmdlineResult result =
            cmdline_parse(run, static_cast<int>(argv.size() - 1), argv.data());
        check(run, result, words);
    }
    // Nothing recomputed the support set behind our back.
    require(cg_support == support);
    return 0;
}
