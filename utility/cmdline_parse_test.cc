// Option parsing as a function: what one parse leaves in the run state, and
// that parses can follow each other (as the command-line fuzz target runs
// them). The program's own behaviour is tested from outside in
// tests/cmdline_test.cc.
#include "utility/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "utility/cgroups.h"

using fakehost::FakeHost;

namespace {

struct Parse {
    std::vector<std::string> words;  // after the program name
    CmdlineResult result;
    int action;                  // run.action afterwards
    const char *service;         // run.service afterwards, or null
};

// Runs the parses in order, each with a fresh run state, in one process;
// 0 when every one gave what it should.
int run_parses(const std::vector<Parse> &parses) {
    // Known up front: nothing probes (or switches on) cgroup controllers.
    cg_support = CG_CPU | CG_CPUACCT | CG_MEMORY | CG_BLKIO;
    for (const Parse &p : parses) {
        std::vector<std::string> words = p.words;
        std::vector<char *> argv = {const_cast<char *>("lumivor")};
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        RunState run;
        run.limits = ul_init();
        CmdlineResult r = cmdline_parse(run, static_cast<int>(argv.size() - 1), argv.data());
        bool same_service = p.service ? run.service && std::string(run.service) == p.service
                                      : run.service == nullptr;
        if (r != p.result || run.action != p.action || !same_service) {
            fprintf(stderr, "parse of %s: result %d, action %d, service %s\n",
                    p.words.empty() ? "()" : p.words[0].c_str(), r, run.action,
                    run.service ? run.service : "(null)");
            return 1;
        }
    }
    return 0;
}

}  // namespace

TEST(CmdlineParse, RefusedServiceNamesAreNotKept) {
    // Found by the fuzz target: a name refused as too long stayed in the
    // run state as if it had been accepted.
    const std::string over(248, 'a'), max(247, 'a');
    FakeHost host;
    auto r = host.Call([&] {
        return run_parses({
            {{"--register-service=" + over}, CMDLINE_REFUSED, 0, nullptr},
            {{"--unregister-service", over + ".service"}, CMDLINE_REFUSED, 0, nullptr},
            {{"--register-service=" + max}, CMDLINE_DISPATCH, OPT_REGISTER_SERVICE,
             (max + ".service").c_str()},
            {{"--register-service=sshd.service"}, CMDLINE_DISPATCH, OPT_REGISTER_SERVICE,
             "sshd.service"},
        });
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CmdlineParse, EachParseStartsAFreshScan) {
    // The option parser keeps its position in globals; a parse that ended
    // inside a group of short options or before permuted words must not
    // leak into the next one.
    FakeHost host;
    auto r = host.Call([] {
        return run_parses({
            {{"-hhh"}, CMDLINE_REFUSED, OPT_HELP, nullptr},
            {{"--status"}, CMDLINE_DISPATCH, OPT_STATUS, nullptr},
            {{"word", "--features", "other"}, CMDLINE_REFUSED, OPT_FEATURES, nullptr},
            {{"--features"}, CMDLINE_DISPATCH, OPT_FEATURES, nullptr},
            {{"-x", "--status"}, CMDLINE_BAD_SYNTAX, 0, nullptr},
            {{"--status"}, CMDLINE_DISPATCH, OPT_STATUS, nullptr},
            {{}, CMDLINE_REFUSED, 0, nullptr},
        });
    });
    EXPECT_EQ(r.status, 0) << r.err;
}
