// The command line of lumivor as a black box: messages, exit statuses and
// what runs, on a fake host.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/fakehost.h"
#include "tests/support/tool_calls.h"

using fakehost::Argv;
using fakehost::FakeHost;
using Calls = std::vector<Argv>;
using toolcalls::kReload;

namespace {

std::string usage() {
    std::ifstream in(LUMIVOR_SOURCE_DIR "/tests/data/usage.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return "Usage: " LUMIVOR_BIN " [OPTIONS]...\n\n" + ss.str();
}

// A host where every controller is usable, with a disk and a hosting user.
void full_host(FakeHost &host) {
    host.CgroupV1();
    host.Disk("sda", 8, 0);
    host.Group("vrmcln", 1001);
    host.User("alice", 10001, 1001);
    host.User("alias", 10001, 1001);  // a second name for the same uid
    host.User("bob", 10002, 1001);
}

}  // namespace

TEST(CommandLine, HelpPrintsTheUsageTextAfterValidatingEverything) {
    FakeHost host;
    full_host(host);
    for (const Argv &args : {Argv{"--help"}, Argv{"-h"}, Argv{"--he"},
                             Argv{"--user=alice", "--memory-limit=1", "--help"}}) {
        auto r = host.Run(args);
        EXPECT_EQ(r.status, 0) << args.back();
        EXPECT_EQ(r.out, usage());
        EXPECT_EQ(r.err, "");
    }
    // Validation comes first: a bad parameter fails even with --help.
    auto r = host.Run({"--help", "--cpu-quota=abc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "No or invalid value for CPU quota, expected a number: 'abc'\n"
              "Failed to parse command line arguments at option: --cpu-quota abc\n");
    EXPECT_EQ(host.Calls(), Calls{});
}

TEST(CommandLine, MalformedCommandLines) {
    FakeHost host;
    full_host(host);
    struct Case {
        Argv args;
        int status;
        std::string out, err;
    } cases[] = {
        {{}, 1, "Use --help for help\n", "Action is not specified\n"},
        {{"--force"}, 1, "Use --help for help\n", "Action is not specified\n"},
        {{"--status", "word"}, 1, "", "Additional unknown arguments found\n"},
        {{"--status", "--status"},
         1,
         "",
         "More than one action is not supported\n"
         "Failed to parse command line arguments at option: --status\n"},
        {{"--help", "--status"},
         1,
         "",
         "More than one action is not supported\n"
         "Failed to parse command line arguments at option: --status\n"},
        {{"--status", "--register-service", "sshd"},
         1,
         "",
         "More than one action is not supported\n"
         "Failed to parse command line arguments at option: --register-service sshd\n"},
        {{"--user=nosuch", "--status"},
         1,
         "",
         "Invalid username nosuch\n"
         "Failed to parse command line arguments at option: --user nosuch\n"},
        {{"--set-limits", "--user=alice", "--user=bob"},
         1,
         "",
         "More than one username is not supported\n"
         "Failed to parse command line arguments at option: --user bob\n"},
        {{"--status", "--blk-io-read=sda 1x"},
         1,
         "",
         "No or invalid value for speed for BlkIO device /dev/sda, expected a number: '1x'\n"
         "Failed to parse command line arguments at option: --blk-io-read \"sda 1x\"\n"},
        {{"--set-limits"}, 1, "", "Parameter --user is required. Use --help for help\n"},
        {{"--set-default-limits"}, 1, "", "Parameter --user is required. Use --help for help\n"},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args) label += a + " ";
        auto r = host.Run(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
    EXPECT_EQ(host.Calls(), Calls{});
}

TEST(CommandLine, UnknownOptionsGetTheParserDiagnosticAndTheUsage) {
    FakeHost host;
    for (const Argv &args : {Argv{"--bogus"}, Argv{"--user"}, Argv{"--status=x"}, Argv{"--s"},
                             Argv{"-x"}}) {
        auto r = host.Run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, usage()) << args[0];
        EXPECT_NE(r.err.find(LUMIVOR_BIN ": "), std::string::npos) << r.err;
    }
    EXPECT_NE(host.Run({"--bogus"}).err.find("unrecognized option '--bogus'"), std::string::npos);
    EXPECT_NE(host.Run({"--s"}).err.find("is ambiguous"), std::string::npos);
}

TEST(CommandLine, VersionPrintsThePackageVersionAndIsAnAction) {
    // The version is the one of the newest debian/changelog entry, which
    // the package is built with too.
    std::ifstream in(LUMIVOR_SOURCE_DIR "/debian/changelog");
    std::string head;
    std::getline(in, head);
    size_t open = head.find('('), close = head.find(')');
    ASSERT_TRUE(head.rfind("lumivor (", 0) == 0 && close != std::string::npos) << head;
    const std::string version = head.substr(open + 1, close - open - 1);

    FakeHost host;
    full_host(host);
    for (const Argv &args : {Argv{"--version"}, Argv{"--vers"}, Argv{"--user=alice", "--version"}}) {
        auto r = host.Run(args);
        EXPECT_EQ(r.status, 0) << args.back();
        EXPECT_EQ(r.out, "lumivor " + version + "\n");
        EXPECT_EQ(r.err, "");
    }
    auto r = host.Run({"--status", "--version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "More than one action is not supported\n"
                     "Failed to parse command line arguments at option: --version\n");
    EXPECT_EQ(host.Calls(), Calls{});
}

TEST(CommandLine, UsageReleasesTheRunState) {
    // The usage text ends the run like any other exit: the limit set and
    // the names collected so far are released. Without the stack as a root,
    // the sanitizer build's leak check sees what was still held.
    FakeHost host;
    full_host(host);
    const std::vector<std::string> env = {"LSAN_OPTIONS=use_stacks=0:use_registers=0"};
    for (const Argv &args : {Argv{"--user=alice", "--cpu-quota=50", "--help"},
                             Argv{"--register-service=sshd", "--bogus"}}) {
        auto r = host.Run(args, env);
        EXPECT_EQ(r.status, 0) << args.back();
        EXPECT_EQ(r.out, usage()) << args.back();
        EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
    }
}

TEST(CommandLine, SameUserTwiceIsSkippedAndTheLaterNameIsUsed) {
    FakeHost host;
    full_host(host);
    auto r = host.Run({"--user=alice", "--set-limits", "--user", "alias"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "Skip same username alias\n"
              "Can't set limits for user 'alias' because Resource Controller is disabled\n");
    EXPECT_EQ(host.Calls(), Calls{kReload});
}

TEST(CommandLine, StartupReportsControllerDetectionFailuresWhateverTheAction) {
    FakeHost host;
    host.Remove("/proc/cgroups");
    auto r = host.Run({"--status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "disabled\n");
    EXPECT_EQ(r.err, "Open '/proc/cgroups' failed: No such file or directory\n");
}
