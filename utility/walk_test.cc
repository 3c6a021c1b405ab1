// The walk over many users and its progress line: every user exactly once
// whatever the width, the line only on a terminal, and its wording.
#include "utility/walk.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utility/progress.h"

namespace {

TEST(WalkUsers, EveryIndexExactlyOnceWhateverTheWidth) {
    for (int width : {0, 1, 4, 8, 500}) {
        SCOPED_TRACE(width);
        std::vector<std::atomic<int>> seen(300);
        walk_users(seen.size(), width,
                   [](size_t i, void *ctx) {
                       static_cast<std::vector<std::atomic<int>> *>(ctx)->at(i).fetch_add(1);
                   },
                   &seen);
        for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i].load(), 1) << i;
    }
    walk_users(0, 8, [](size_t, void *) { ADD_FAILURE(); }, nullptr);
}

// What a walk of n users doing work writes on standard error (and
// standard output, the same terminal or pipe), which is a terminal (the
// slave of a new pseudo-terminal) or a pipe.
std::string WalkOutput(bool terminal, size_t n,
                       void (*work)(size_t, void *) = [](size_t, void *) { usleep(1000); },
                       const char *maintscript = nullptr) {
    int master = -1, slave = -1, p[2] = {-1, -1};
    if (terminal) {
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    } else {
        EXPECT_EQ(pipe(p), 0);
        master = p[0];
        slave = p[1];
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, STDERR_FILENO);
        dup2(slave, STDOUT_FILENO);
        if (maintscript) setenv("DPKG_MAINTSCRIPT_NAME", maintscript, 1);
        walk_users(n, 4, work, nullptr);
        // What a thread left in a buffer reaches the real stream here.
        fprintf(stdout, "after the walk\n");
        fflush(stdout);
        _exit(0);
    }
    close(slave);
    std::string out;
    char buf[4096];
    for (ssize_t r; (r = read(master, buf, sizeof buf)) > 0;) out.append(buf, r);
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    return out;
}

TEST(WalkUsers, ProgressLineOnlyOnATerminal) {
    EXPECT_EQ(WalkOutput(false, 50), "after the walk\n");
    const std::string out = WalkOutput(true, 50);
    // The first line, the last count, and the line erased at the end; no
    // newline from the walk, so the line is redrawn in place.
    EXPECT_EQ(out.rfind("\rUsers: 0/50, elapsed 0:00\033[K", 0), 0u) << out;
    EXPECT_NE(out.find("\rUsers: 50/50, elapsed 0:00, about 0:00 left\033[K"), std::string::npos)
        << out;
    const std::string tail = "\r\033[Kafter the walk\r\n";  // the terminal adds the \r
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

// apt runs the package's scripts on the terminal of the person installing
// and keeps what they print in its log: a line redrawn in place only
// garbles both.
TEST(WalkUsers, NoProgressLineInAPackageScript) {
    EXPECT_EQ(WalkOutput(true, 50, [](size_t, void *) { usleep(1000); }, "prerm"),
              "after the walk\r\n");
}

// The lines a terminal shows for out: each line is what follows its last
// carriage return, once the erase sequences are taken out (every carriage
// return of ours comes with one, so nothing drawn before stays visible).
std::vector<std::string> ShownLines(const std::string &out) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string line = out.substr(from, nl - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's
        size_t cr = line.rfind('\r');
        if (cr != std::string::npos) line = line.substr(cr + 1);
        for (size_t e; (e = line.find("\033[K")) != std::string::npos;) line.erase(e, 3);
        lines.push_back(line);
    }
    return lines;
}

// Messages of the walk's threads, on standard error and standard output,
// never share a line with the progress line, even when one is written in
// two parts while the line would be redrawn.
TEST(WalkUsers, MessagesGetLinesOfTheirOwn) {
    struct {
        const char *what;
        void (*work)(size_t, void *);
        std::vector<std::string> lines;
    } cases[] = {
        {"one write per message, side by side",
         [](size_t i, void *) {
             usleep(1000);
             if (i % 10 == 3) fprintf(stderr, "Apply user limits to user '%zu' failed\n", i);
             if (i == 25) fprintf(stdout, "on standard output\n");
         },
         {"Apply user limits to user '3' failed", "Apply user limits to user '13' failed",
          "on standard output", "Apply user limits to user '23' failed",
          "Apply user limits to user '33' failed", "Apply user limits to user '43' failed",
          "after the walk"}},
        {"a message in two parts",
         [](size_t i, void *) {
             usleep(1000);
             if (i != 0) return;
             fputs("first part, ", stderr);
             usleep(300 * 1000);  // other users finish meanwhile: redraws are due
             fputs("second part\n", stderr);
         },
         {"first part, second part", "after the walk"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = WalkOutput(true, 50, c.work);
        std::vector<std::string> lines = ShownLines(out);
        // Threads print in any order; the order of the lines is not the point.
        std::sort(lines.begin(), lines.end());
        std::vector<std::string> want = c.lines;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(lines, want) << out;
    }
}

TEST(ProgressFormat, DoneTotalElapsedAndTheEstimate) {
    struct {
        size_t done, total;
        double elapsed;
        const char *line;
    } cases[] = {
        {0, 1000, 0.4, "Users: 0/1000, elapsed 0:00"},
        {250, 1000, 2.5, "Users: 250/1000, elapsed 0:02, about 0:07 left"},
        {10, 2000, 75, "Users: 10/2000, elapsed 1:15, about 248:45 left"},
        {1000, 1000, 9.9, "Users: 1000/1000, elapsed 0:09, about 0:00 left"},
        {5, 3, 1, "Users: 5/3, elapsed 0:01"},  // more than the total: no estimate
    };
    for (const auto &c : cases) {
        char buf[160];
        progress_format(buf, sizeof buf, c.done, c.total, c.elapsed);
        EXPECT_STREQ(buf, c.line);
    }
}

}  // namespace
