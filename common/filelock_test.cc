/*
 * Tests of the locked file writer through a FakeHost, whose Call runs a function and hands back a
 * Result with its status and the text it wrote to standard output and standard error. The pure
 * helpers (digests, lock paths, write_strings, the null-record cases) are called directly. The
 * FileLock fixture drives file_strings, file_str and file_replace on files in the host, then reads
 * back the content, owner, group and mode, the lock file and the absence of "<path>.tmp". Tests
 * that fork or re-take locks arm alarm() first, so a lock left held ends the run instead of
 * hanging it.
 */
#include "common/filelock.h"
#include "common/filelock_internal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fakehost.h"

using fakehost::FakeHost;
using fakehost::Result;
using namespace std::string_literals;

namespace {

// The "System error" line messlog2 adds for an errno value.
std::string sys(int err) {
    // The text the tests expect after each reported message, e.g. for ENOENT "\nSystem error 2: No
    // such file or directory\n"; messages reported through messlog2 end with it, messages from
    // to_stderr do not.
    return "\nSystem error " + std::to_string(err) + ": " + std::strerror(err) + "\n";
}

// The lock file path mk_flock_path gives for path, copied into a std::string so the malloc'd
// result can be freed at once.
std::string lock_path(const char *path) {
    char *p = mk_flock_path(path);
    std::string s = p;
    std::free(p);
    return s;
}

// Owner, group and permission bits of a file as "uid:gid:mode".
std::string identity(const char *path) {
    // stat follows symlinks, so this is the identity of whatever the name leads to; a failure
    // comes back as text, which makes the comparison fail with a readable reason.
    struct stat st;
    if (stat(path, &st) != 0) return std::string("stat: ") + std::strerror(errno);
    char buf[64];
    // Only the low twelve mode bits are kept, so a 0640 regular file prints as "0640" and not with
    // its file-type bits.
    std::snprintf(buf, sizeof(buf), "%u:%u:%04o", st.st_uid, st.st_gid, st.st_mode & 07777);
    return buf;
}

TEST(FileLockNames, Md5DigestsAndLockPaths) {
    char out[33];
    // Both inputs null are skipped, so this is the digest of empty input, the same as the "" / ""
    // case of the RFC test further down.
    EXPECT_STREQ(get_md5sum(nullptr, nullptr, out), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_STREQ(get_md5sum("", "abc", out), "900150983cd24fb0d6963f7d28e17f72");
    // prefix and text are hashed one after the other, so "ab" + "c" and "abc" + null give the same
    // digest as "" + "abc".
    EXPECT_STREQ(get_md5sum("ab", "c", out), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_STREQ(get_md5sum("abc", nullptr, out), "900150983cd24fb0d6963f7d28e17f72");
    // The result is the caller's buffer itself, not a copy.
    EXPECT_EQ(get_md5sum("a", "b", out), out);
    // printf %s /etc/hosts | md5sum
    EXPECT_EQ(lock_path("/etc/hosts"), "/run/lock/files/ad942c725cd0cae65ca4c63717ec464c");
    // A relative path still gives "/run/lock/files/" plus 32 hex digits: the digest covers the
    // string as given, not the file it names.
    EXPECT_EQ(lock_path("etc/hosts").size(), std::strlen("/run/lock/files/") + 32);
    // The digest covers the path's characters, so "etc/hosts" and "/etc/hosts" get different lock
    // files even when they name the same file.
    EXPECT_NE(lock_path("etc/hosts"), lock_path("/etc/hosts"));

    char *s = asprintf_safe("%s-%d", "x", 42);
    EXPECT_STREQ(s, "x-42");
    std::free(s);
}

TEST(FileLockNames, WriteStringsEndsEveryStringWithOneNewline) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    // Covers each newline rule: "a" gets one, "b\n" keeps its own, "" becomes a bare "\n", and
    // "c\nd" gets one because only its last character is looked at.
    const char *list[] = {"a", "b\n", "", "c\nd", nullptr};
    EXPECT_EQ(write_strings(f, list), 0);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, size), "a\nb\n\nc\nd\n");
    std::free(buf);

    // Null records: is_locked gives 0, and rm_lock and free_lock give -1 without touching
    // anything.
    EXPECT_EQ(is_locked(nullptr), 0);
    EXPECT_EQ(rm_lock(nullptr), -1);
    EXPECT_EQ(free_lock(nullptr), -1);
}

class FileLock : public ::testing::Test {
protected:
    FakeHost host;

    // Runs fn inside the host; its status must be 0.
    Result Call(const std::function<int()> &fn) { return host.Call(fn); }
    // What file_strings(path, list, op, variant) returns inside the host.
    Result Apply(const std::string &path, std::vector<std::string> strings, int op, int variant) {
        // The pointers borrow from strings, which outlives the call; the final nullptr is where
        // file_strings stops reading the list.
        return host.Call([&] {
            std::vector<const char *> list;
            for (const auto &s : strings) list.push_back(s.c_str());
            list.push_back(nullptr);
            return file_strings(path.c_str(), list.data(), op, variant);
        });
    }
    // The identity string is printed inside the host and read back from Result.out.
    std::string Identity(const std::string &path) {
        return host.Call([&] {
                       std::printf("%s", identity(path.c_str()).c_str());
                       std::fflush(stdout);
                       return 0;
                   })
            .out;
    }
    void Own(const std::string &path, uid_t uid, gid_t gid) {
        // The chown runs inside the host; a non-zero status fails the test at once, before the
        // case goes on with the wrong owner.
        ASSERT_EQ(host.Call([&] { return chown(path.c_str(), uid, gid) == 0 ? 0 : 1; }).status, 0);
    }
};

TEST_F(FileLock, AppendCreatesTheDropInAndLeavesAnEmptyLockFile) {
    const std::string p = "/usr/lib/systemd/system/sshd.service.d/add-preload.conf";
    host.Mkdir("/usr/lib/systemd/system/sshd.service.d");
    auto r = Call([&] {
        // Operation 0 with variant 1 is FILE_STR_ADD/FILE_STR_APPEND; the directory exists but the
        // file does not, so fopen "ae" creates it.
        return file_str(p.c_str(), "[Service]\nEnvironment=LD_PRELOAD=/x.so\n", 0, 1);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(host.Read(p), "[Service]\nEnvironment=LD_PRELOAD=/x.so\n");
    // A new file keeps whatever owner and mode creating it gave: with no earlier file there is
    // nothing for file_strings to restore.
    EXPECT_EQ(Identity(p), "0:0:0644");
    ASSERT_TRUE(host.Exists(lock_path(p.c_str())));
    // The lock file is opened O_RDWR|O_CREAT without O_TRUNC and never written, so it stays empty.
    EXPECT_EQ(host.Read(lock_path(p.c_str())), "");
    EXPECT_FALSE(host.Exists(p + ".tmp"));
}

// One case of file_strings: the file before, the strings, operation and variant, the status
// expected and the file after.
struct ContentCase {
    const char *name;
    const char *before;  // null: no target
    std::vector<std::string> strings;
    int op, variant;
    int status;
    const char *after;  // null: no target
};

// Worked cases: "append to unterminated" gives "ab\n" because append opens with "ae" and writes no
// newline before "b". "remove with newline" drops "three" although it has no final newline,
// because equals_any accepts a string with or without one, and remove ignores the variant, 5 here.
// "ends with" keeps "conf": its four characters are shorter than ".conf". A variant or operation
// no branch knows changes nothing and still gives 0.
TEST_F(FileLock, OperationsAndVariants) {
    const ContentCase cases[] = {
        {"append to nothing", nullptr, {"line"}, 0, 1, 0, "line\n"},
        {"append keeps newline", "a\n", {"b\n", "c"}, 0, 1, 0, "a\nb\nc\n"},
        {"append to unterminated", "a", {"b"}, 0, 1, 0, "ab\n"},
        {"prepend", "old 1\nold 2\n", {"new 1", "new 2\n"}, 0, 0, 0, "new 1\nnew 2\nold 1\nold 2\n"},
        {"prepend to nothing", nullptr, {"only"}, 0, 0, 0, "only\n"},
        {"add, other variant", "a\n", {"b"}, 0, 7, 0, "a\n"},
        {"add, other variant, no target", nullptr, {"b"}, 0, 7, 0, nullptr},
        {"remove middle", "one\ntwo\nthree\n", {"two"}, 1, 0, 0, "one\nthree\n"},
        {"remove with newline", "one\ntwo\nthree", {"three\n", "one"}, 1, 5, 0, "two\n"},
        {"remove needs whole line", "two words\ntwo\n", {"two"}, 1, 0, 0, "two words\n"},
        {"remove repeated", "x\ny\nx\nx\n", {"x"}, 1, 0, 0, "y\n"},
        {"remove nothing listed", "a\nb\n", {}, 1, 0, 0, "a\nb\n"},
        {"remove empty lines", "a\n\nb\n\n", {""}, 1, 0, 0, "a\nb\n"},
        {"remove from nothing", nullptr, {"x"}, 1, 0, 1, nullptr},
        {"starts with", "foo=1\nbar=2\nfoo\nfo\n", {"foo"}, 2, 0, 0, "bar=2\nfo\n"},
        {"ends with", "a.conf\nb.txt\nconf\nc.conf", {".conf"}, 2, 1, 0, "b.txt\nconf\n"},
        {"contains, two strings", "alpha\nbeta\ngamma\ndelta\nalphabet\n", {"lph", "mm"}, 2, 2, 0,
         "beta\ndelta\n"},
        {"contains the newline", "a\nb\n", {"a\n"}, 2, 2, 0, "b\n"},
        {"filter, other variant", "a\nb\n", {"a"}, 2, 9, 0, "a\nb\n"},
        {"filter, empty list", "a\nb\n", {}, 2, 2, 0, "a\nb\n"},
        {"other operation", "a\n", {"a"}, 5, 0, 0, "a\n"},
        {"other operation, no target", nullptr, {"a"}, 5, 0, 0, nullptr},
    };
    // Each case gets its own target, so the lock file and content of one case cannot carry over
    // into the next.
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = "/etc/case" + std::to_string(i++) + ".conf";
        if (c.before) host.Write(p, c.before);
        auto r = Apply(p, c.strings, c.op, c.variant);
        EXPECT_EQ(r.status, c.status);
        // No case prints anything, not even "remove from nothing", which fails with status 1 and
        // no message.
        EXPECT_EQ(r.out + r.err, "");
        if (c.after)
            EXPECT_EQ(host.Read(p), c.after);
        else
            EXPECT_FALSE(host.Exists(p));
        EXPECT_FALSE(host.Exists(p + ".tmp"));
        // The lock file is made before the operation is looked at, so it exists even after cases
        // that wrote nothing or failed.
        EXPECT_TRUE(host.Exists(lock_path(p.c_str())));
    }
}

// Remove, filter and prepend move "<path>.tmp" over the target, so the file is a new one;
// file_strings puts back the stat taken before the change. Append and the no-op variant 3 keep the
// old file, and chown and chmod still run on it.
TEST_F(FileLock, RewrittenFilesKeepOwnerGroupAndMode) {
    struct {
        int op, variant;
        const char *after;
    } cases[] = {
        {1, 0, "first\nthird\n"},               // remove
        {2, 2, "first\nthird\n"},               // filter
        {0, 0, "second\nfirst\nsecond\nthird\n"},  // prepend
        {0, 1, "first\nsecond\nthird\nsecond\n"},  // append
        {0, 3, "first\nsecond\nthird\n"},        // nothing written
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.op) + "/" + std::to_string(c.variant));
        const std::string p = "/var/lib/owned.conf";
        // Rewritten before each case, so every case starts from the same three lines with mode
        // 0640.
        host.Write(p, "first\nsecond\nthird\n", 0640);
        // 1234 and 5678 are not 0, so a new file that kept its creator's owner and group would
        // fail the identity check.
        Own(p, 1234, 5678);
        auto r = Apply(p, {"second"}, c.op, c.variant);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(host.Read(p), c.after);
        EXPECT_EQ(Identity(p), "1234:5678:0640");
    }
}

TEST_F(FileLock, LongLinesAndNulBytesSurviveARewrite) {
    const std::string p = "/etc/long.conf";
    // 10000 characters do not fit read_piece's 4095-byte buffer: the line is read as 4094 + 4094 +
    // 1812 characters (the last piece with its newline), each compared on its own, and none of the
    // three equals "drop", so all three are written back.
    std::string longline(10000, 'x');
    // The "s" suffix makes a std::string that keeps the NUL inside "nul\0byte"; a plain literal
    // would end at that NUL.
    std::string content = "keep\n" + longline + "\ndrop\nnul\0byte\n"s;
    host.Write(p, content);
    auto r = Apply(p, {"drop"}, 1, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(host.Read(p), "keep\n" + longline + "\nnul\0byte\n"s);

    host.Write(p, content);
    // Prepend copies the old content with fread and fwrite in 4096-byte chunks, so the long line
    // and the NUL come through byte for byte.
    r = Apply(p, {"head"}, 0, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(host.Read(p), "head\n" + content);
}

// Whole-file replacement: the bytes given and the mode asked for, or on any
// failure the old file untouched and no temporary file left behind.
TEST_F(FileLock, ReplaceWritesExactBytesOrLeavesTheTargetAsItWas) {
    const std::string dir = "/usr/lib/systemd/system/a.service.d";
    const std::string p = dir + "/x.conf";
    // Length 22 covers "no newline", the embedded NUL, "at the end" and the literal's closing NUL,
    // so the text ends in a NUL and not in a newline.
    const std::string odd("no newline\0at the end", 22);
    struct Case {
        const char *what;
        const char *before;  // null: no target
        std::string text;
        bool no_lock_dir, read_only_dir;
        int status;
        std::string after;  // the old text again on failure
        const char *mode;
    } cases[] = {
        {"new file", nullptr, "[Service]\n", false, false, 0, "[Service]\n", "0:0:0644"},
        {"over an old one", "old\n", odd, false, false, 0, odd, "0:0:0644"},
        {"no lock directory", "old\n", "new\n", true, false, 1, "old\n", "0:0:0600"},
        {"read-only directory", "old\n", "new\n", false, true, 1, "old\n", "0:0:0600"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh host per case: removing the lock directory or binding a read-only mount must not
        // reach the cases after it.
        FakeHost h;
        h.Mkdir(dir);
        if (c.before) h.Write(p, c.before, 0600);
        // Without the lock directory mk_lock fails and file_replace stops before it makes a
        // temporary file.
        if (c.no_lock_dir) h.Remove("/run/lock/files");
        auto r = h.Call([&] {
            // A read-only bind of the directory onto itself, inside this
            // run's private mount namespace only.
            if (c.read_only_dir &&
                (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                 mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
                     0))
                return 99;
            // With umask 077 the new file would come out 0600; the expected 0644 holds only
            // because replace_through_tmp calls fchmod with the mode asked for.
            umask(077);
            // The read-only case fails at opening "<path>.tmp" (reported on stderr), so the old
            // 0600 file is left as it was.
            return file_replace(p.c_str(), c.text.data(), c.text.size(), 0644);
        });
        EXPECT_EQ(r.status, c.status) << r.err;
        // Success and an empty standard error go together: each failure case must report
        // something.
        EXPECT_EQ(c.status == 0, r.err.empty()) << r.err;
        EXPECT_EQ(h.Read(p), c.after);
        EXPECT_FALSE(h.Exists(p + ".tmp"));
        auto id = h.Call([&] {
            std::printf("%s", identity(p.c_str()).c_str());
            return 0;
        });
        EXPECT_EQ(id.out, c.mode);
    }
}

// The lock directory is removed, so the lock file cannot be opened, and file_strings returns
// before it looks at the target.
TEST_F(FileLock, MissingLockDirectoryChangesNothing) {
    host.Remove("/run/lock/files");
    const std::string p = "/etc/unlocked.conf";
    auto r = Apply(p, {"text"}, 0, 1);
    EXPECT_EQ(r.status, 1);
    // Two messages, each with its "System error" line: the one about opening the lock file and the
    // one about locking the target. The test expects the same text on standard output and standard
    // error.
    std::string want = "Unable to open file \"" + lock_path(p.c_str()) +
                       "\": No such file or directory." + sys(ENOENT) +
                       "Error occurred while locking the file " + p +
                       ": No such file or directory\n" + sys(ENOENT);
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.out, want);
    // The append never ran, so the target was not created.
    EXPECT_FALSE(host.Exists(p));
}

TEST_F(FileLock, FailuresAreReportedAndReleaseTheLock) {
    host.Write("/etc/plain", "x\n");
    host.Mkdir("/etc/adir");
    host.Write("/etc/t.conf", "a\nb\n");
    // A directory where "<path>.tmp" would go makes fopen "we" fail for every operation that
    // rewrites /etc/t.conf.
    host.Mkdir("/etc/t.conf.tmp");
    struct {
        const char *path;
        int op, variant;
        std::string err;  // standard error
        std::string out;  // standard output
    } cases[] = {
        {"/etc/plain/x", 0, 1,
         "file_str: Unable to stat file /etc/plain/x: Not a directory\n" + sys(ENOTDIR),
         "file_str: Unable to stat file /etc/plain/x: Not a directory\n" + sys(ENOTDIR)},
        {"/etc/adir", 0, 1, "Unable to open file /etc/adir: Is a directory\n" + sys(EISDIR),
         "Unable to open file /etc/adir: Is a directory\n" + sys(EISDIR)},
        {"/etc/missing.conf", 2, 0,
         "Unable to open file /etc/missing.conf: No such file or directory\n" + sys(ENOENT),
         "Unable to open file /etc/missing.conf: No such file or directory\n" + sys(ENOENT)},
        // A short read must not replace the target with a cut copy.
        {"/etc/adir", 1, 0, "Unable to read file /etc/adir: Is a directory\n" + sys(EISDIR),
         "Unable to read file /etc/adir: Is a directory\n" + sys(EISDIR)},
        {"/etc/adir", 2, 0, "Unable to read file /etc/adir: Is a directory\n" + sys(EISDIR),
         "Unable to read file /etc/adir: Is a directory\n" + sys(EISDIR)},
        // The temporary file's failure goes to standard error only.
        {"/etc/t.conf", 1, 0, "Unable to open file /etc/t.conf.tmp: Is a directory\n", ""},
        {"/etc/t.conf", 2, 2, "Unable to open file /etc/t.conf.tmp: Is a directory\n", ""},
        {"/etc/t.conf", 0, 0, "Unable to open file /etc/t.conf.tmp: Is a directory\n", ""},
    };
    // Every case has its own cause: stat through a plain file (ENOTDIR), append to a directory,
    // filter with no target (fopen "re" fails; is_new does not stop filtering), and remove or
    // filter reading a directory, where the open works but the first getc fails and read_err stops
    // the rename.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto r = Apply(c.path, {"a"}, c.op, c.variant);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
    }
    // The failed rewrites of t.conf kept its content.
    EXPECT_EQ(host.Read("/etc/t.conf"), "a\nb\n");
    // A rewrite that failed after making its temporary file removed it.
    EXPECT_FALSE(host.Exists("/etc/adir.tmp"));
    EXPECT_TRUE(host.Exists("/etc/t.conf.tmp"));  // not ours: left alone

    // Every failure above released its lock: a process that takes them all
    // again does not wait (the alarm would end it).
    auto r = Call([&] {
        // mk_lock blocks with LOCK_EX, so a lock that one of the failures left held would stop
        // this loop until the alarm ends the process.
        alarm(10);
        for (const auto &c : cases) {
            // The same hashed paths, so these are the very lock files the failed calls took.
            file_lock *l = mk_lock(c.path, 1);
            if (!is_locked(l)) return 2;
            rm_lock(l);
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// The temporary name must not be cut to fit: a cut name could be another file that the rewrite
// would then replace.
TEST_F(FileLock, TemporaryNameThatDoesNotFitIsRefused) {
    // A target path of 4093 characters: "<path>.tmp" would be cut to a name
    // of some other file.
    auto r = Call([] {
        std::string p = "/etc";
        // Each pass adds a 201-character component, keeping every name under the usual
        // 255-character limit: from "/etc" (4) twenty passes reach 4024 characters, and the last
        // component is then 4093 - 4024 - 1 = 68 characters.
        while (4093 - p.size() - 1 > 250) {
            p += "/" + std::string(200, 'd');
            if (mkdir(p.c_str(), 0755) != 0) return 2;
        }
        p += "/" + std::string(4093 - p.size() - 1, 'f');
        if (p.size() != 4093) return 3;
        // Prepend onto a missing file: the lock is taken (its name is a digest, always short),
        // then make_tmp_path refuses, since "<path>.tmp" needs 4097 characters and the buffer
        // holds 4095.
        if (file_str(p.c_str(), "x", 0, 0) != 1) return 4;
        // A 4096-byte buffer cut after 4095 characters would hold "<path>.t": the file a cut name
        // would have made.
        std::string tmp = p + ".t";
        struct stat st;
        return stat(p.c_str(), &st) != 0 && stat(tmp.c_str(), &st) != 0 ? 0 : 5;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(".tmp: File name too long\n"), std::string::npos) << r.err;
}

TEST_F(FileLock, AWriterWaitsForTheHolderOfTheLock) {
    const std::string p = "/etc/waited.conf";
    auto r = Call([&] {
        alarm(20);
        // This process holds the lock on p's hashed lock file for the whole time the child is
        // running.
        file_lock *held = mk_lock(p.c_str(), 1);
        if (!is_locked(held)) return 2;
        pid_t child = fork();
        if (child == 0) {
            // The copy of the holder's descriptor would keep the lock alive.
            close(held->fd);
            // The append blocks in mk_lock until the parent calls rm_lock(held); its status is the
            // child's exit status.
            _exit(file_str(p.c_str(), "from child", 0, 1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        struct stat st;
        // The target exists only once the child has appended, so finding it here would mean the
        // child did not wait.
        bool written_early = stat(p.c_str(), &st) == 0;
        // A second lock attempt without blocking is refused as busy.
        file_lock *busy = mk_lock_(p.c_str(), O_RDWR, LOCK_EX | LOCK_NB, 1);
        bool refused = busy && busy->fd == 0 && !is_locked(busy);
        rm_lock(busy);
        if (rm_lock(held) != 0) return 3;
        int status;
        waitpid(child, &status, 0);
        if (written_early) return 4;
        if (!refused) return 5;
        // Status 0 needs the file absent while locked, the busy refusal, and the child's append to
        // succeed after the release.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 6;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(host.Read(p), "from child\n");
}

TEST_F(FileLock, ConcurrentAppendsNeverInterleave) {
    const std::string p = "/var/lib/shared.log";
    // Each line is about 55 bytes, so a block of 2000 lines is some 110 KB; fwrite flushes several
    // times inside one block, and only the lock keeps the other writer's lines out of it.
    constexpr int kBlocks = 40, kLines = 2000;  // blocks well above stdio's buffer
    auto r = Call([&] {
        // Both writers start together once the parent closes the pipe.
        int gate[2];
        if (pipe(gate) != 0) return 2;
        pid_t kids[2];
        for (int w = 0; w < 2; ++w) {
            kids[w] = fork();
            if (kids[w] == 0) {
                close(gate[1]);
                char c;
                if (read(gate[0], &c, 1) != 0) _exit(2);
                std::vector<std::string> lines;
                std::vector<const char *> list;
                for (int b = 0; b < kBlocks; ++b) {
                    lines.clear();
                    list.clear();
                    for (int l = 0; l < kLines; ++l)
                        lines.push_back("w" + std::to_string(w) + " b" + std::to_string(b) + " l" +
                                        std::to_string(l) + " " + std::string(40, 'a' + w));
                    for (auto &s : lines) list.push_back(s.c_str());
                    list.push_back(nullptr);
                    // Operation 0 with variant 1 appends; each call takes and releases the lock,
                    // so each block is one locked append.
                    if (file_strings(p.c_str(), list.data(), 0, 1) != 0) _exit(1);
                }
                _exit(0);
            }
        }
        close(gate[0]);
        close(gate[1]);
        int rc = 0;
        for (pid_t k : kids) {
            int status;
            waitpid(k, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
        }
        return rc;
    });
    ASSERT_EQ(r.status, 0) << r.err;

    std::istringstream in(host.Read(p));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // 2 writers × 40 blocks × 2000 lines = 160000 lines: none lost and none added.
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kBlocks * kLines));
    int next_block[2] = {0, 0};
    // Every run of 2000 lines must be one whole block of one writer, and each writer's blocks must
    // come in the order it wrote them, so next_block counts the blocks seen per writer.
    for (size_t start = 0; start < lines.size(); start += kLines) {
        // The digit after "w" names the writer; that holds only when start falls on the first line
        // of a block.
        int w = lines[start][1] - '0';
        ASSERT_TRUE(w == 0 || w == 1) << lines[start];
        int b = next_block[w]++;
        for (int l = 0; l < kLines; ++l)
            ASSERT_EQ(lines[start + l], "w" + std::to_string(w) + " b" + std::to_string(b) + " l" +
                                            std::to_string(l) + " " + std::string(40, 'a' + w))
                << "at line " << start + l;
    }
}

TEST_F(FileLock, RelativeAndAbsolutePathsTakeDifferentLocks) {
    host.Write("/etc/rel.conf", "");
    auto r = Call([] {
        alarm(10);  // a shared lock would make the second call wait forever
        if (chdir("/etc") != 0) return 2;
        // The absolute path's lock, held while the relative path is written.
        file_lock *held = mk_lock("/etc/rel.conf", 1);
        if (!is_locked(held)) return 3;
        // "rel.conf" is hashed as written, not resolved against /etc, so it has its own lock file
        // and this call does not wait.
        int rc = file_str("rel.conf", "relative", 0, 1);
        rm_lock(held);
        // After the release the absolute path's own lock is free, so the second append goes
        // through as well.
        return rc == 0 && file_str("/etc/rel.conf", "absolute", 0, 1) == 0 ? 0 : 4;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(host.Read("/etc/rel.conf"), "relative\nabsolute\n");
    EXPECT_TRUE(host.Exists(lock_path("rel.conf")));
    EXPECT_TRUE(host.Exists(lock_path("/etc/rel.conf")));
}

TEST_F(FileLock, ClosedStandardInputDoesNotLeakTheLock) {
    auto r = Call([] {
        alarm(10);
        // With descriptor 0 free, open gives the lock file descriptor 0, and mk_lock_ must move it
        // to a higher number.
        close(0);
        file_lock *l = mk_lock("/etc/stdin.conf", 1);
        bool held = is_locked(l);
        // rm_lock closes only descriptors above 0, so this release works only because the lock was
        // moved off descriptor 0.
        rm_lock(l);
        if (!held) return 2;
        // Were the lock still held by a leaked descriptor 0, this would wait
        // for itself.
        return file_str("/etc/stdin.conf", "x", 0, 1) == 0 &&
                       file_str("/etc/stdin.conf", "y", 0, 1) == 0
                   ? 0
                   : 3;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(host.Read("/etc/stdin.conf"), "x\ny\n");
}

}  // namespace

// The digests are libcrypto's MD5: the test suite of RFC 1321, so that lock
// files keep the names other tools take the same locks under.
TEST(FileLockNames, Md5OfTheRfcTestSuite) {
    // Each digest is of prefix followed by text, so the split inputs "abcdefghijklm" +
    // "nopqrstuvwxyz" and the two halves of the 80 digits give the digests of the whole RFC
    // inputs.
    const struct {
        const char *prefix, *text, *digest;
    } cases[] = {
        {"", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklm", "nopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890",
         "1234567890123456789012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        char out[33];
        // The two text inputs are streamed after the failure so a wrong digest shows which case it
        // was.
        EXPECT_STREQ(get_md5sum(c.prefix, c.text, out), c.digest) << c.prefix << c.text;
    }
    // The demo service's drop-in, as the sandbox's checks name its lock.
    EXPECT_EQ(lock_path("/usr/lib/systemd/system/demo.service.d/add-preload-qarno-lumivor-lib.conf"),
              "/run/lock/files/dfea508f70ff515ba93cab63c78023f3");
}

// Lock files are taken only in a directory that is root's and writable by
// root alone, and never through a link: a hosting user who could plant a
// name there could make root create, truncate or lock any file. A refusal
// changes nothing, the target included.
TEST_F(FileLock, TheLockDirectoryAndFilesMustBeRootsAlone) {
    // Every case starts from a target holding "old\n" and a victim file of mode 0600 that no case
    // may change.
    const std::string p = "/etc/locked.conf";
    const std::string lock = lock_path(p.c_str());
    const std::string refused = "Refusing directory '/run/lock/files': ";
    struct Case {
        const char *what;
        std::function<void(FakeHost &)> prepare;
        std::string first;  // the first line of stderr
    } cases[] = {
        {"a hosting user's directory",
         [&](FakeHost &h) {
             h.Mkdir("/run/lock/files", 0755);
             h.Chown("/run/lock/files", 10001, 10000);
         },
         refused + "it is owned by uid 10001, not by root"},
        {"a directory writable by all", [&](FakeHost &h) { h.Mkdir("/run/lock/files", 01777); },
         refused + "it is writable by others than root (mode 1777)"},
        {"a symlink to a directory of root's",
         [&](FakeHost &h) {
             h.Remove("/run/lock/files");
             h.Mkdir("/run/lock/elsewhere", 0755);
             h.Symlink("/run/lock/elsewhere", "/run/lock/files");
         },
         refused + "it is a symlink or not a directory"},
        {"the lock file a symlink to a victim",
         [&](FakeHost &h) { h.Symlink("/etc/victim", lock); },
         "Unable to open file \"" + lock + "\": Too many levels of symbolic links."},
        {"the lock file a hosting user's",
         [&](FakeHost &h) {
             h.Write(lock, "", 0644);
             h.Chown(lock, 10001, 10000);
         },
         "Refusing file '" + lock + "': it is owned by uid 10001, not by root"},
        {"the lock file a directory", [&](FakeHost &h) { h.Mkdir(lock); },
         "Unable to open file \"" + lock + "\": Is a directory."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh host per case, so each case prepares its own lock directory or lock file from
        // the start.
        FakeHost h;
        h.Write("/etc/victim", "precious\n", 0600);
        h.Write(p, "old\n", 0644);
        c.prepare(h);
        auto r = h.Call([&] {
            const char *list[] = {"new", nullptr};
            return file_strings(p.c_str(), list, FILE_STR_ADD, FILE_STR_APPEND);
        });
        EXPECT_EQ(r.status, 1);
        // Only the first line of standard error is compared: the refusal or open error that comes
        // before the locking message.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first) << r.err;
        // Every refusal ends in file_strings' locking error, so the append never runs.
        EXPECT_NE(r.err.find("Error occurred while locking the file " + p), std::string::npos);
        EXPECT_EQ(h.Read(p), "old\n");
        // Neither a planted lock directory nor a link as the lock file let the lock open write to
        // the victim.
        EXPECT_EQ(h.Read("/etc/victim"), "precious\n");
    }
}

// A lock file root made earlier is locked as it is, never truncated.
TEST_F(FileLock, AnExistingLockFileKeepsItsContent) {
    const std::string p = "/etc/locked.conf";
    // A lock file written before the call, with content, in place of the empty one mk_lock would
    // create.
    host.Write(lock_path(p.c_str()), "kept\n", 0644);
    auto r = Apply(p, {"line"}, FILE_STR_ADD, FILE_STR_APPEND);
    EXPECT_EQ(r.status, 0) << r.err;
    // mk_lock opens with O_CREAT and no O_TRUNC, so the lock file is taken as it is and keeps
    // "kept\n".
    EXPECT_EQ(host.Read(lock_path(p.c_str())), "kept\n");
    EXPECT_EQ(host.Read(p), "line\n");
}
