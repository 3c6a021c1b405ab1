// The walk over many users and its progress line: every user exactly once
// whatever the width, the line only on a terminal, and its wording.
#include "utility/walk.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

// What a walk of n users writes on standard error, which is a terminal
// (the slave of a new pseudo-terminal) or a pipe.
std::string WalkOutput(bool terminal, size_t n) {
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
        walk_users(n, 4, [](size_t, void *) { usleep(1000); }, nullptr);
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
    EXPECT_EQ(WalkOutput(false, 50), "");
    const std::string out = WalkOutput(true, 50);
    // The first line, the last count, and the line erased at the end; no
    // newline ever, so the line is redrawn in place.
    EXPECT_EQ(out.rfind("\rUsers: 0/50, elapsed 0:00\033[K", 0), 0u) << out;
    EXPECT_NE(out.find("\rUsers: 50/50, elapsed 0:00, about 0:00 left\033[K"), std::string::npos)
        << out;
    EXPECT_EQ(out.substr(out.size() - 4), "\r\033[K") << out;
    EXPECT_EQ(out.find('\n'), std::string::npos) << out;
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
