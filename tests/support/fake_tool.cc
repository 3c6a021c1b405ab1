// Recording fake for the programs lumivor runs (systemctl, systemd-run,
// systemd-detect-virt and the panel utilities) on a fake host.
//
// It appends its full argument vector to $LUMIVOR_FAKEHOST_DIR/fakes/calls.log
// (tool name, 0x1e, the elements separated by 0x1f, newline) and answers
// from the first matching rule under $LUMIVOR_FAKEHOST_DIR/fakes/rules/NNNN/
// (files tool, glob, status, out, err, once). Without a matching rule it
// exits 0 silently. The tool name is the file name it was started under.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool read_file(const std::string &path, std::string *out) {
    FILE *f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    std::fclose(f);
    return true;
}

void write_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string tool_name() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    const char *slash = std::strrchr(exe, '/');
    return slash ? slash + 1 : exe;
}

}  // namespace

int main(int argc, char **argv) {
    const char *dir = std::getenv("LUMIVOR_FAKEHOST_DIR");
    if (!dir) {
        std::fprintf(stderr, "fake_tool: LUMIVOR_FAKEHOST_DIR is not set\n");
        return 127;
    }
    const std::string base = std::string(dir) + "/fakes";
    const std::string tool = tool_name();

    std::string record = tool + "\x1e";
    std::string joined;
    for (int i = 0; i < argc; i++) {
        if (i) record += "\x1f";
        record += argv[i];
        if (i > 1) joined += " ";
        if (i > 0) joined += argv[i];
    }
    record += "\n";
    int log = open((base + "/calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log >= 0) {
        write_all(log, record);
        close(log);
    }

    std::vector<std::string> rules;
    if (DIR *d = opendir((base + "/rules").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') rules.push_back(e->d_name);
        closedir(d);
    }
    std::sort(rules.begin(), rules.end());
    for (const std::string &r : rules) {
        const std::string rd = base + "/rules/" + r + "/";
        std::string rtool, glob, status;
        if (!read_file(rd + "tool", &rtool) || rtool != tool) continue;
        if (!read_file(rd + "glob", &glob) || fnmatch(glob.c_str(), joined.c_str(), 0) != 0)
            continue;
        if (access((rd + "once").c_str(), F_OK) == 0) {
            // Claim a one-shot rule atomically: only the creator of "used" answers.
            int u = open((rd + "used").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (u < 0) continue;
            close(u);
        }
        std::string out, err;
        read_file(rd + "out", &out);
        read_file(rd + "err", &err);
        read_file(rd + "status", &status);
        write_all(1, out);
        write_all(2, err);
        return std::atoi(status.c_str());
    }
    return 0;
}
