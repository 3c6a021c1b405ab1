/*
 * Checks JSON by passing text to python3's json module in a child process. RunPython writes the
 * text to a fresh temporary file, runs an inline script on that file's path through the shell, and
 * collects what the script prints to standard output and standard error. The temporary file is
 * unlinked on every path once it exists. JsonError and JsonCanonical share the canonical script,
 * and JsonDecodeString uses the string script. In each case the output string holds either the
 * result or python's error text.
 */
#include "tests/support/json_check.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace jsoncheck {
namespace {

// Runs python3 on the text (given through a temporary file); its standard
// output and standard error go into *out. True when it exited with 0.
bool RunPython(const char *program, const std::string &text, std::string *out) {
    // mkstemp replaces the trailing XXXXXX in place, so the template must be a writable array and
    // not a literal.
    char path[] = "/tmp/lumivor-json-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        *out = "mkstemp failed";
        return false;
    }
    // A short write counts as failure, since python would then parse only part of the text.
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) {
        unlink(path);
        *out = "write failed";
        return false;
    }
    // The script sits between shell single quotes, so it must contain none; both scripts use only
    // double quotes. 2>&1 routes python's traceback into the pipe.
    std::string cmd = std::string("python3 -c '") + program + "' " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        unlink(path);
        *out = "popen failed";
        return false;
    }
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int status = pclose(p);
    unlink(path);
    // pclose returns a wait status: a run killed by a signal, or one that exits non-zero, counts
    // as failure.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Strict UTF-8 input, one document, nothing but white space around it.
constexpr const char kCanonical[] =
    "import json, sys\n"
    "text = open(sys.argv[1], \"rb\").read().decode(\"utf-8\")\n"
    "doc = json.loads(text)\n"
    "sys.stdout.write(json.dumps(doc, sort_keys=True, ensure_ascii=False))\n";

// A failed assert makes python exit non-zero with the AssertionError text in the output. The bytes
// go to stdout unchanged, with no newline added.
constexpr const char kDecodeString[] =
    "import json, sys\n"
    "doc = json.loads(open(sys.argv[1], \"rb\").read().decode(\"utf-8\"))\n"
    "assert isinstance(doc, str), \"not a JSON string\"\n"
    "sys.stdout.buffer.write(doc.encode(\"utf-8\"))\n";

}  // namespace

std::string JsonError(const std::string &text) {
    std::string out;
    if (RunPython(kCanonical, text, &out)) return "";
    return out.empty() ? "python3 failed" : out;
}

bool JsonCanonical(const std::string &text, std::string *canonical) {
    return RunPython(kCanonical, text, canonical);
}

bool JsonDecodeString(const std::string &text, std::string *decoded) {
    return RunPython(kDecodeString, text, decoded);
}

}  // namespace jsoncheck
