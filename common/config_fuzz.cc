// libFuzzer target for the product configuration reader (the format of
// /etc/vrm/vrm.conf): conf_read_file_r over the input as a file, checked
// against a small model of the format. Built and run by scripts/fuzz.
//
// The reader takes a path, so the input is handed over as an in-memory file
// (a memfd, reopened through /proc/self/fd like any path): nothing touches
// a disk, and the real /etc/vrm/vrm.conf is never read.
//
// Besides the sanitizers, every run checks what callers rely on: the whole
// file was read; the table is sorted, its names unique, made of name
// characters, and each value is non-empty, free of "#" and of white space
// at either end; the table holds exactly the model's variables with the
// model's values (the later line wins); every lookup by name finds them,
// and a name not in the file is not found.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "common/config.h"
#include "common/logging.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
}

// The format, written out plainly: one variable per line, "NAME value",
// "#" starts a comment, white space around the value is dropped. A line is
// a C string: it ends at a NUL byte as at its newline.
std::map<std::string, std::string> model(const uint8_t *data, size_t size) {
    std::map<std::string, std::string> vars;
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, end - pos);
        pos = end;
        line = line.substr(0, line.find('\0'));

        size_t i = 0;
        while (i < line.size() && space(line[i])) ++i;
        if (i == line.size() || line[i] == '#') continue;
        size_t name_start = i;
        while (i < line.size() && name_char(line[i])) ++i;
        if (i == name_start || i == line.size() || !space(line[i])) continue;
        std::string name = line.substr(name_start, i - name_start);
        while (i < line.size() && space(line[i])) ++i;
        if (i == line.size() || line[i] == '#') continue;
        std::string value = line.substr(i, line.find('#', i) - i);
        while (!value.empty() && space(value.back())) value.pop_back();
        vars[name] = value;
    }
    return vars;
}

// The reader's complaints: formatted (so that a bad argument would show
// under the sanitizers) and dropped.
void quiet_log(int, const char *format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
}

int memfd = -1;
char memfd_path[64];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qarno_log = quiet_log;
    memfd = memfd_create("vrm.conf", MFD_CLOEXEC);
    require(memfd >= 0);
    snprintf(memfd_path, sizeof memfd_path, "/proc/self/fd/%d", memfd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    require(ftruncate(memfd, 0) == 0);
    require(pwrite(memfd, data, size, 0) == static_cast<ssize_t>(size));

    auto *table = static_cast<conf_table *>(calloc(1, sizeof(conf_table)));
    require(table != nullptr);
    require(conf_read_file_r(memfd_path, table) == 0);

    const std::map<std::string, std::string> vars = model(data, size);
    require(table->sorted == 1);
    require(table->count == vars.size());
    require(table->count <= table->capacity);
    for (uint64_t i = 0; i < table->count; ++i) {
        const conf_entry &e = table->entries[i];
        require(e.name && e.value && *e.name && *e.value);
        if (i > 0) require(strcmp(table->entries[i - 1].name, e.name) < 0);
        for (const char *c = e.name; *c; ++c) require(name_char(*c));
        require(!space(e.value[0]) && !space(e.value[strlen(e.value) - 1]));
        require(!strchr(e.value, '#'));
        auto it = vars.find(e.name);
        require(it != vars.end() && it->second == e.value);
        require(conf_get_r(e.name, table) == e.value);
        // A name that is not in the file (names never hold '#').
        std::string other = std::string(e.name) + "#";
        require(conf_get_r(other.c_str(), table) == nullptr);
    }
    require(conf_get_r("", table) == nullptr);
    conf_free_r(table);
    return 0;
}
