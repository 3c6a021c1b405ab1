/*
 * Tests the name/value table and the reader of the "NAME value" format against files in temporary
 * directories, and the product configuration lookups in children run by FakeHost with its own
 * /etc/vrm/vrm.conf. Log output is checked exactly by pointing qarno_log at capture_log, which
 * stores "<priority>|<text>" lines. Every table comes from new_table, because conf_free_r frees
 * the record as well as its contents. The lookup tests go through host.Call, so the configuration
 * each test loads, or fails to load, belongs to that child.
 */
#include "common/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "tests/support/fakehost.h"

using fakehost::FakeHost;

namespace {

// Lines logged through qarno_log while a LogCapture lives, as
// "<priority>|<text>".
std::vector<std::string> *captured = nullptr;

// Texts longer than 8191 bytes are cut by vsnprintf. Only valid while captured points at a live
// vector, which LogCapture or a test that sets it by hand must ensure.
void capture_log(int priority, const char *format, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    captured->push_back(std::to_string(priority) + "|" + buf);
}

// The saved pointer is read in its member initializer, before the constructor body replaces
// qarno_log, so the destructor restores whatever logger was installed before.
struct LogCapture {
    std::vector<std::string> lines;
    qarno_log_fn saved = qarno_log;
    LogCapture() {
        captured = &lines;
        qarno_log = capture_log;
    }
    ~LogCapture() {
        qarno_log = saved;
        captured = nullptr;
    }
};

// A temporary directory with one configuration file in it.
struct TempConf {
    std::string dir;
    std::string path;
    explicit TempConf(const std::string &content) {
        char tmpl[] = "/tmp/config_test.XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/vrm.conf";
        // Binary mode keeps the bytes as written, such as the "\r\n" case. The temporary stream is
        // closed at the end of the statement, so the file is complete before any reader opens it.
        std::ofstream(path, std::ios::binary) << content;
    }
    // The file goes first, because rmdir removes only an empty directory.
    ~TempConf() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

// All-zero memory is a valid empty table, and calloc memory is what conf_free_r may free.
conf_table *new_table() { return static_cast<conf_table *>(std::calloc(1, sizeof(conf_table))); }

struct ReadCase {
    const char *content;
    std::vector<std::pair<const char *, const char *>> want;  // value null: absent
    std::vector<std::string> log;
};

// Each case gives file content, the lookups expected (null for absent) and the exact priority-12
// log lines. In "9_x#y v#w" the name stops at '#'. The next character is not white space, so the
// line is rejected and logged, and nothing is stored. A rejected line is quoted with its own
// newline, so "NAME" on a last line without one logs a single "\n" before the reason.
TEST(ConfRead, LinesOfTheFileFormat) {
    const ReadCase cases[] = {
        {"HTTPD_VHOSTS_D /srv/vhosts\n", {{"HTTPD_VHOSTS_D", "/srv/vhosts"}}, {}},
        {"HTTPD_VHOSTS_D /srv/vhosts   # moved there\n", {{"HTTPD_VHOSTS_D", "/srv/vhosts"}}, {}},
        {"HTTPD_VHOSTS_D\t /srv/my vhosts \t\n", {{"HTTPD_VHOSTS_D", "/srv/my vhosts"}}, {}},
        {"  \tA 1\nB 2", {{"A", "1"}, {"B", "2"}}, {}},  // last line without newline
        {"A 1\nA 2\n", {{"A", "2"}}, {}},                 // the later line wins
        {"9_x#y v#w\n", {{"9_x#y", nullptr}},             // name is cut at the "#"
         {"12|Invalid variable definition 9_x#y v#w\n\nExpected a space after variable name\n"}},
        {"   # comment\n\n \t \n#X 1\nY  a # b # c\n", {{"#X", nullptr}, {"Y", "a"}}, {}},
        {"HTTPD_VHOSTS_D=/srv\nok yes\n",
         {{"HTTPD_VHOSTS_D", nullptr}, {"ok", "yes"}},
         {"12|Invalid variable definition HTTPD_VHOSTS_D=/srv\n\nExpected a space after "
          "variable name\n"}},
        {"  =x\n", {}, {"12|Invalid variable definition =x\n\nExpected a space after variable name\n"}},
        {"NAME\n", {{"NAME", nullptr}}, {"12|Invalid variable definition NAME\n\nExpected a value"}},
        {"NAME   \n", {}, {"12|Invalid variable definition NAME   \n\nExpected a value"}},
        {"NAME  # nothing\n", {}, {"12|Invalid variable definition NAME  # nothing\n\nExpected a value"}},
        {"A 1\nNAME", {{"A", "1"}, {"NAME", nullptr}},
         {"12|Invalid variable definition NAME\nExpected a space after variable name\n"}},
        {"", {{"HTTPD_VHOSTS_D", nullptr}}, {}},
        {"K a\r\n", {{"K", "a"}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        TempConf f(c.content);
        conf_table *t = new_table();
        LogCapture log;
        // Rejected lines do not fail the read; only failing to open or read the file gives -1.
        EXPECT_EQ(conf_read_file_r(f.path.c_str(), t), 0);
        // Holds even for the empty file, whose table began with sorted 0 from calloc, so reading
        // leaves the table marked sorted.
        EXPECT_EQ(t->sorted, 1);
        for (const auto &[name, value] : c.want) {
            const char *got = conf_get_r(name, t);
            if (value)
                EXPECT_STREQ(got, value) << name;
            else
                EXPECT_EQ(got, nullptr) << name;
        }
        // The capture ends with this iteration, so each case sees only its own lines.
        EXPECT_EQ(log.lines, c.log);
        conf_free_r(t);
    }
}

TEST(ConfRead, ManyVariablesGrowTheArrayAndStaySearchable) {
    std::string content;
    // Written from VAR_44 down to VAR_0, so the reader must sort. In strcmp order VAR_10 comes
    // before VAR_2.
    for (int i = 44; i >= 0; --i) content += "VAR_" + std::to_string(i) + " value " + std::to_string(i) + "\n";
    TempConf f(content);
    conf_table *t = new_table();
    ASSERT_EQ(conf_read_file_r(f.path.c_str(), t), 0);
    EXPECT_EQ(t->count, 45u);
    // The first addition makes room for 20 entries and each overflow doubles the array: the 21st
    // entry gives 40 and the 41st gives 80.
    EXPECT_EQ(t->capacity, 80u);  // 20, then 40, then 80
    for (uint64_t i = 1; i < t->count; ++i)
        EXPECT_LT(std::strcmp(t->entries[i - 1].name, t->entries[i].name), 0);
    for (int i = 0; i < 45; ++i)
        EXPECT_STREQ(conf_get_r(("VAR_" + std::to_string(i)).c_str(), t),
                     ("value " + std::to_string(i)).c_str());
    // Misses on each side of the sorted range: VAR_45 falls between VAR_44 and VAR_5, "A" sorts
    // before every entry and "ZZZ" after every entry.
    EXPECT_EQ(conf_get_r("VAR_45", t), nullptr);
    EXPECT_EQ(conf_get_r("A", t), nullptr);
    EXPECT_EQ(conf_get_r("ZZZ", t), nullptr);
    conf_free_r(t);
}

TEST(ConfRead, LongLinesHaveNoLimit) {
    std::string value(20000, 'v');
    TempConf f("LONG " + value + "\n");
    conf_table *t = new_table();
    ASSERT_EQ(conf_read_file_r(f.path.c_str(), t), 0);
    // A 20000-byte value must come back whole, not cut at some line buffer.
    EXPECT_EQ(conf_get_r("LONG", t), value);
    conf_free_r(t);
}

TEST(ConfRead, FailuresKeepErrnoAndAreLogged) {
    LogCapture log;
    conf_table *t = new_table();
    errno = 0;
    EXPECT_EQ(conf_read_file_r("/nonexistent/vrm.conf", t), -1);
    // errno is still the one left by the failed open, even after logging.
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], std::string("12|unable to open configuration file "
                                        "/nonexistent/vrm.conf: ") +
                                std::strerror(ENOENT) + "\n");

    // A directory opens but cannot be read: a read error.
    log.lines.clear();
    char tmpl[] = "/tmp/config_test.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Opening succeeds and read fails with EISDIR. That message has no trailing newline, unlike
    // the open failure above.
    EXPECT_EQ(conf_read_file_r(dir.c_str(), t), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{std::string("12|Unable to read configuration file: ") +
                                       std::strerror(EISDIR)});
    rmdir(dir.c_str());
    conf_free_r(t);
}

TEST(ConfTable, SetGetAndSortOrder) {
    conf_table *t = new_table();
    // The first addition, or an explicit init, allocates 20 entries and marks the empty table
    // sorted.
    ASSERT_EQ(conf_init_r(t), 0);
    EXPECT_EQ(t->capacity, 20u);
    EXPECT_EQ(t->count, 0u);
    EXPECT_EQ(t->sorted, 1);
    EXPECT_EQ(conf_get_r("a", t), nullptr);

    ASSERT_EQ(conf_set_r("b", "2", t), 0);
    ASSERT_EQ(conf_set_r("a", "1", t), 0);
    // Adding "a" after "b" breaks the order, so lookups fall back to a linear search until
    // conf_finalize_r sorts.
    EXPECT_EQ(t->sorted, 0);
    EXPECT_STREQ(conf_get_r("a", t), "1");  // linear search while unsorted
    conf_finalize_r(t);
    EXPECT_EQ(t->sorted, 1);
    EXPECT_STREQ(t->entries[0].name, "a");
    // A known name only changes its value, so count stays 2 and the table stays sorted.
    ASSERT_EQ(conf_set_r("a", "one", t), 0);  // replacing keeps the order
    EXPECT_EQ(t->sorted, 1);
    EXPECT_EQ(t->count, 2u);
    EXPECT_STREQ(conf_get_r("a", t), "one");
    EXPECT_STREQ(conf_get_r("b", t), "2");

    char name[] = "c", value[] = "3";
    ASSERT_EQ(conf_set_r(name, value, t), 0);
    name[0] = value[0] = 'x';  // the table keeps its own copies
    EXPECT_STREQ(conf_get_r("c", t), "3");

    conf_entry x{const_cast<char *>("a"), nullptr}, y{const_cast<char *>("b"), nullptr};
    EXPECT_LT(cmp_conf(&x, &y), 0);
    EXPECT_GT(cmp_conf(&y, &x), 0);
    EXPECT_EQ(cmp_conf(&x, &x), 0);
    conf_free_r(t);
    // A null table is ignored.
    conf_free_r(nullptr);
}

TEST(VrmConf, TablesHaveTheirSentinelsAndTheVhostsRow) {
    EXPECT_STREQ(theVrmConfNames[0], "_MIN_POSSIBLE_VRM_CONF_VAR_NAME");
    EXPECT_STREQ(theVrmConfDefauls[0], "_MIN_POSSIBLE_VRM_CONF_VAR_VALUE");
    EXPECT_STREQ(theVrmConfNames[30], "_MAX_POSSIBLE_VRM_CONF_VAR_NAME");
    EXPECT_STREQ(theVrmConfDefauls[30], "_MAX_POSSIBLE_VRM_CONF_VAR_VALUE");
    EXPECT_STREQ(theVrmConfNames[VRM_CONF_HTTPD_VHOSTS_D], "HTTPD_VHOSTS_D");
    EXPECT_STREQ(theVrmConfDefauls[VRM_CONF_HTTPD_VHOSTS_D], "/var/www/vhosts");
    EXPECT_STREQ(theVrmConfNames[29], "PRODUCT_ROOT_D");
    EXPECT_STREQ(theVrmConfDefauls[29], "/usr/local/vrm");
    EXPECT_STREQ(theVrmConfNames[1], "QARNO_MAILNAMES_D");
    EXPECT_STREQ(theVrmConfDefauls[27], "256000");
}

// Prints what the product configuration answers, in a child on the host.
int print_lookups() {
    auto show = [](const char *v) { return v ? v : "(null)"; };
    std::printf("index25=%s\n", show(vrmConfGetDefaultByIndex(25)));
    std::printf("byindex25=%s\n", show(vrmConfGetByIndex(25)));
    std::printf("get=%s\n", show(vrmConfGet("HTTPD_VHOSTS_D")));
    std::printf("other=%s\n", show(vrmConfGet("OTHER")));
    std::printf("default=%s\n", show(vrmConfGetDefault("HTTPD_VHOSTS_D")));
    std::printf("httpd=%s\n", show(vrmConfGetDefaultByIndex(21)));
    std::fflush(stdout);
    return autoprepend() == 0 ? 0 : 3;
}

TEST(VrmConf, VhostsDirectoryFromTheFileOrTheDefault) {
    FakeHost host;
    host.Write("/etc/vrm/vrm.conf",
               "# panel settings\nHTTPD_VHOSTS_D /srv/vhosts   # moved\nOTHER  x y\n");
    // OTHER keeps its inner space ("x y"). Index 21 is not in the file, so its compiled-in default
    // "httpd" is used.
    auto r = host.Call(print_lookups);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "index25=/srv/vhosts\nbyindex25=/srv/vhosts\nget=/srv/vhosts\nother=x y\n"
              "default=/srv/vhosts\nhttpd=httpd\n");
    EXPECT_EQ(r.err, "");

    host.Write("/etc/vrm/vrm.conf", "HTTPD_SERVICE apache2\n");
    // Without HTTPD_VHOSTS_D in the file, vrmConfGetByIndex(25) and vrmConfGet give null, but
    // vrmConfGetDefaultByIndex falls back to "/var/www/vhosts". Index 21 takes the file's
    // HTTPD_SERVICE value.
    r = host.Call(print_lookups);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "index25=/var/www/vhosts\nbyindex25=(null)\nget=(null)\nother=(null)\n"
              "default=/var/www/vhosts\nhttpd=apache2\n");

    host.Write("/etc/vrm/vrm.conf", "");
    // An empty file loads with no variables: autoprepend succeeds and every lookup falls back to
    // defaults.
    r = host.Call(print_lookups);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "index25=/var/www/vhosts\nbyindex25=(null)\nget=(null)\nother=(null)\n"
              "default=/var/www/vhosts\nhttpd=httpd\n");
}

TEST(VrmConf, MissingFileGivesDefaultsSilentlyAndIsRetried) {
    FakeHost host;
    host.Remove("/etc/vrm/vrm.conf");
    auto r = host.Call([] {
        // Console logging drops the priority-12 complaints.
        int first = autoprepend();
        const char *v = vrmConfGetDefaultByIndex(25);
        std::printf("%d %s %s\n", first, v, vrmConfGet("HTTPD_VHOSTS_D") ? "set" : "null");
        std::fflush(stdout);
        // The file appears later in the same process: the next lookup
        // loads it, and from then on the table is kept.
        mkdir("/etc/vrm", 0755);
        FILE *f = std::fopen("/etc/vrm/vrm.conf", "we");
        std::fputs("HTTPD_VHOSTS_D /data/www\n", f);
        std::fclose(f);
        std::printf("%s\n", vrmConfGetDefaultByIndex(25));
        f = std::fopen("/etc/vrm/vrm.conf", "we");
        std::fputs("HTTPD_VHOSTS_D /elsewhere\n", f);
        std::fclose(f);
        std::printf("%s %s\n", vrmConfGetDefaultByIndex(25), vrmConfGet("HTTPD_VHOSTS_D"));
        std::fflush(stdout);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // The first load fails with -1 and the defaults stand in. Once the file exists, a lookup loads
    // it. The later rewrite to /elsewhere is never read, because a loaded table is kept.
    EXPECT_EQ(r.out, "-1 /var/www/vhosts null\n/data/www\n/data/www /data/www\n");
    EXPECT_EQ(r.err, "");
}

TEST(VrmConf, IndexesAndNamesOutsideTheTables) {
    FakeHost host;
    host.Write("/etc/vrm/vrm.conf", "_MAX_POSSIBLE_VRM_CONF_VAR_NAME set\n");
    auto r = host.Call([] {
        std::vector<std::string> lines;
        // Set by hand with no restore: the child exits after this lambda.
        captured = &lines;
        qarno_log = capture_log;
        // Index 31 is past every row. Row 30 can be read by index, and the file's "set" beats its
        // default. By name, only an unknown name and row 30 fail, each logged at priority 3.
        bool ok = vrmConfGetByIndex(31) == nullptr && vrmConfGetDefaultByIndex(31) == nullptr &&
                  std::strcmp(vrmConfGetDefaultByIndex(0), "_MIN_POSSIBLE_VRM_CONF_VAR_VALUE") ==
                      0 &&
                  std::strcmp(vrmConfGetDefaultByIndex(30), "set") == 0 &&
                  vrmConfGetDefault("NO_SUCH_NAME") == nullptr &&
                  // row 30 is not searched by name
                  vrmConfGetDefault("_MAX_POSSIBLE_VRM_CONF_VAR_NAME") == nullptr;
        // The captured lines go to standard output so the parent can compare them.
        for (const auto &l : lines) std::printf("%s\n", l.c_str());
        std::fflush(stdout);
        return ok ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "3|variable 'NO_SUCH_NAME' was found neither in /etc/vrm/vrm.conf, nor in "
              "compile-time defaults\n"
              "3|variable '_MAX_POSSIBLE_VRM_CONF_VAR_NAME' was found neither in "
              "/etc/vrm/vrm.conf, nor in compile-time defaults\n");
}

}  // namespace
