// libFuzzer target for the limits file of --apply: limits_file_parse over
// the input as the text of one file, then the check of the plans named, as
// the reading of the files does. Built and run by scripts/fuzz; nothing is
// read from or written to the disk.
//
// Besides the sanitizers, every run checks what the rest of --apply relies
// on: every line kept has a key and a value without blanks at either end,
// a line number within the text, a key of the option set (or Plan, in a
// user's section only), and for a per-device key an identity naming the
// device; a text that was taken names only plans that exist.
#include <cstdint>
#include <cstring>
#include <string>

#include "apply/limits_file.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

bool trimmed(const std::string &s) {
    static const char blanks[] = " \t\r\n";
    return !s.empty() && !strchr(blanks, s.front()) && !strchr(blanks, s.back());
}

void check_section(const LimitSection &section, unsigned lines, bool user) {
    for (const auto &[id, l] : section) {
        require(trimmed(l.key) && trimmed(l.value));
        require(l.line >= 1 && l.line <= lines);
        require(l.file == "fuzz.conf");
        if (l.key == "Plan") {
            require(user && id == "Plan");
        } else if (limits_key_per_device(l.key)) {
            require(id.compare(0, l.key.size() + 1, l.key + ' ') == 0 && id.size() > l.key.size() + 1);
            require(l.value.compare(0, id.size() - l.key.size() - 1, id.substr(l.key.size() + 1)) == 0);
        } else {
            require(id == l.key);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The reader refuses a file with a NUL byte before it parses.
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    unsigned lines = 1;
    for (char c : text) lines += c == '\n';
    LimitsFile file;
    int rc = limits_file_parse("fuzz.conf", text.c_str(), &file);
    require(rc == 0 || rc == -1);
    if (rc != 0) return 0;
    check_section(file.defaults, lines, false);
    for (const auto &[name, section] : file.plans) {
        require(!name.empty() && name.find_first_of(" \t[]=") == std::string::npos);
        check_section(section, lines, false);
    }
    for (const auto &[name, section] : file.users) {
        require(!name.empty() && name.find_first_of(" \t[]=") == std::string::npos);
        check_section(section, lines, true);
    }
    if (limits_file_check_plans(file) == 0)
        for (const auto &[name, section] : file.users) {
            auto plan = section.find("Plan");
            require(plan == section.end() || file.plans.count(plan->second.value) == 1);
        }
    return 0;
}
