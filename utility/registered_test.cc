// The registered services: reading the register_service listing into its
// record, walking it with a callback, and the --show-services report.
#include "utility/registered.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/leak_check.h"
#include "tests/support/json_check.h"
#include "tests/support/tool_calls.h"

using fakehost::FakeHost;

namespace {

using leakcheck::Checked;

// Path the walk is expected to run the listing from. Tests compare it with the argv the fake host
// records and with the prefix of every parse-failure message.
const std::string kTool = "/usr/local/vrm/admin/sbin/register_service";
// Drop-in file name and contents that, written under a unit's .service.d directory, make the
// service show "is_enabled": true in the report.
const std::string &kDropIn = toolcalls::kDropInName;
const std::string &kText = toolcalls::kDropInText;

// A parse of one document: the parser, the record and the result, released
// together.
struct Parse {
    // The text is copied with strdup so the parser gets a writable buffer that lives exactly as
    // long as this object. That strdup goes through the override below. The record is created from
    // the parser before parsing. The result is kept even on failure, so tests can inspect the
    // partly filled record.
    explicit Parse(const std::string &text, const sj_util_funcs *hooks = nullptr)
        : doc(strdup(text.c_str())) {
        // When hooks are given, the parser takes them. The growth test shows the services array's
        // reallocations then go through hooks->realloc_func.
        parser = sj_create_parser(doc, hooks);
        obj = create_register_service_db_object(parser);
        result = parse_register_service_db_object(parser, obj);
    }
    // Teardown runs in reverse order of construction. The record is freed through the parser that
    // allocated it, then the parser, then the text the parser was given.
    ~Parse() {
        free_register_service_db_object(parser, obj);
        sj_free_parser(parser);
        free(doc);
    }
    // Copies each name into a std::string so a whole listing can be compared with one vector. Call
    // it only after a successful parse, while obj->services is valid.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (size_t i = 0; i < obj->services_count; i++) names.push_back(obj->services[i].name);
        return names;
    }
    char *doc;
    sj_parser *parser;
    register_service_db_object *obj;
    // 0 on success, otherwise the parser's error code. The schema test expects the same value in
    // parser->error.
    int result;
};

// Wraps comma-separated entries into the top-level object, newline-terminated like the tool's
// output. Listing("") yields the empty listing {"services": []}\n.
std::string Listing(const std::string &services) {
    return "{\"services\": [" + services + "]}\n";
}
// Every entry is marked running. rc=false gives an entry the walk and the report skip, as the
// "skipped" entries show.
std::string Service(const std::string &name, bool rc = true) {
    return "{\"name\": \"" + name + "\", \"with_resource_controller\": " + (rc ? "true" : "false") +
           ", \"is_running\": true}";
}

}  // namespace

// Key order inside an entry does not matter: the second entry names itself after is_running. A
// flag that is absent reads as 0.
TEST(RegisteredServicesParse, ReadsNamesAndFlags) {
    Parse p("{\"services\": [{\"name\": \"sshd\", \"with_resource_controller\": true, "
            "\"is_running\": false}, {\"is_running\": true, \"name\": \"cron.service\"}]}");
    ASSERT_EQ(p.result, 0) << sj_parser_strerror(p.parser);
    ASSERT_EQ(p.obj->services_count, 2u);
    EXPECT_STREQ(p.obj->services[0].name, "sshd");
    EXPECT_EQ(p.obj->services[0].with_resource_controller, 1);
    EXPECT_EQ(p.obj->services[0].is_running, 0);
    EXPECT_STREQ(p.obj->services[1].name, "cron.service");
    EXPECT_EQ(p.obj->services[1].with_resource_controller, 0);  // missing counts as false
    EXPECT_EQ(p.obj->services[1].is_running, 1);
}

// Unknown keys are skipped whatever their value holds: nested objects, arrays, negative exponent
// numbers, null, at the top level and inside an entry. JSON escapes in a name are decoded: the
// listed a\"b becomes a"b.
TEST(RegisteredServicesParse, SkipsUnknownKeysWithNestedValues) {
    Parse p("{\"version\": {\"a\": [1, -2.5e3, {\"b\": null}], \"c\": \"d\"},\n"
            " \"services\": [{\"extra\": [true, [], {}], \"name\": \"a\\\"b\", "
            "\"with_resource_controller\": true, \"pid\": 12}],\n"
            " \"more\": [\"x\", false]}");
    ASSERT_EQ(p.result, 0) << sj_parser_strerror(p.parser);
    EXPECT_EQ(p.Names(), (std::vector<std::string>{"a\"b"}));
    EXPECT_EQ(p.obj->services[0].with_resource_controller, 1);
}

// A repeated key replaces the earlier value. That holds both for the whole services array (the a/b
// array is dropped) and for fields inside one entry (name d, flag false). is_running, never given,
// stays 0.
TEST(RegisteredServicesParse, LastOccurrenceWins) {
    Parse p("{\"services\": [{\"name\": \"a\"}, {\"name\": \"b\"}], "
            "\"services\": [{\"name\": \"c\", \"name\": \"d\", "
            "\"with_resource_controller\": true, \"with_resource_controller\": false}]}");
    ASSERT_EQ(p.result, 0) << sj_parser_strerror(p.parser);
    EXPECT_EQ(p.Names(), (std::vector<std::string>{"d"}));
    EXPECT_EQ(p.obj->services[0].with_resource_controller, 0);
    EXPECT_EQ(p.obj->services[0].is_running, 0);

    // An empty array leaves the count at 0 and the services pointer null; nothing is allocated for
    // it.
    Parse empty("{\"services\": []}");
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.obj->services_count, 0u);
    EXPECT_EQ(empty.obj->services, nullptr);
}

// Each document is paired with the code the parser must report. Cases include empty text, a
// non-object top level, a missing required name (an entry with only the flag fails like {}),
// values of the wrong type, a non-ASCII byte in a name, text cut off at several points, and
// missing separators.
TEST(RegisteredServicesParse, DocumentsOutsideTheSchema) {
    struct Case {
        const char *text;
        int code;
    } cases[] = {
        {"", 11},
        {"[]", 11},
        {"{}", 14},
        {"{\"other\": 1}", 14},
        {"{\"services\": 5}", 15},
        {"{\"services\": {}}", 15},
        {"{\"services\": [{}]}", 14},
        {"{\"services\": [{\"with_resource_controller\": true}]}", 14},
        {"{\"services\": [{\"name\": 7}]}", 7},
        {"{\"services\": [{\"name\": \"a\", \"with_resource_controller\": 1}]}", 17},
        {"{\"services\": [{\"name\": \"caf\xc3\xa9\"}]}", 9},
        {"{\"services\": [{\"name\": \"a\"}", 16},
        {"{\"services\": [{\"name\": \"a\"", 13},
        {"{\"services\": [{\"name\": \"a", 2},
        {"{\"services\" [", 12},
        {"{\"services\": [] \"x\": 1}", 13},
        {"{\"services\": [{\"name\": \"a\"} {\"name\": \"b\"}]}", 16},
    };
    // A fresh Parse per case, so no error state carries over. The parser's message is shown only
    // when a check fails.
    for (const Case &c : cases) {
        Parse p(c.text);
        EXPECT_EQ(p.result, c.code) << c.text << ": " << sj_parser_strerror(p.parser);
        EXPECT_EQ(p.parser->error, c.code) << c.text;
    }
}

namespace {

// Hooks that count reallocations and can refuse one.
struct HookLog {
    // The size asked for by each realloc call, in call order; an entry's index is that call's
    // number.
    std::vector<size_t> realloc_sizes;
    int fail_at = -1;  // index of the realloc call to refuse
};

// Plain pass-through that ignores the context; only reallocations are counted.
void *CountingMalloc(void *, size_t size) { return malloc(size); }
// The size is logged before deciding, so a refused call also appears in the log. With fail_at = 1,
// call 0 goes to realloc and call 1 returns null without touching ptr.
void *CountingRealloc(void *ctx, void *ptr, size_t size) {
    HookLog *log = static_cast<HookLog *>(ctx);
    int index = static_cast<int>(log->realloc_sizes.size());
    log->realloc_sizes.push_back(size);
    return index == log->fail_at ? nullptr : realloc(ptr, size);
}
// Frees directly, matching CountingMalloc and CountingRealloc, which hand out memory from malloc
// and realloc.
void CountingFree(void *, void *ptr) { free(ptr); }

// Starts from the defaults, so any member not replaced here keeps its default. The log becomes the
// context each hook receives.
sj_util_funcs Hooks(HookLog *log) {
    sj_util_funcs h;
    sj_set_default_util_funcs(&h);
    h.ctx = log;
    h.malloc_func = CountingMalloc;
    h.realloc_func = CountingRealloc;
    h.free_func = CountingFree;
    return h;
}

}  // namespace

// Three entries cost three reallocations of 1, 2 and 3 element sizes, and capacity ends equal to
// count: the array gains exactly one slot per entry.
TEST(RegisteredServicesParse, ArrayGrowsOneSlotAtATimeThroughTheHook) {
    HookLog log;
    sj_util_funcs hooks = Hooks(&log);
    {
        Parse p(Listing(Service("a") + "," + Service("b") + "," + Service("c")), &hooks);
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.obj->services_count, 3u);
        EXPECT_EQ(p.obj->services_capacity, 3u);
        const size_t one = sizeof(register_service_db_service);
        EXPECT_EQ(log.realloc_sizes, (std::vector<size_t>{one, 2 * one, 3 * one}));

        // Empties the record's fields and resets them to zero/null. The destructor then frees this
        // emptied record again, which must also work.
        free_register_service_db_object_fields(p.parser, p.obj);
        EXPECT_EQ(p.obj->services_count, 0u);
        EXPECT_EQ(p.obj->services_capacity, 0u);
        EXPECT_EQ(p.obj->services, nullptr);
    }

    // Refusing call 1 lets the first entry's one-slot array stand. The second entry's growth to
    // two slots fails, so the parse stops with code 20, keeps one entry at capacity 1, and its
    // message begins with the allocation failure.
    HookLog failing;
    failing.fail_at = 1;
    sj_util_funcs refusing = Hooks(&failing);
    Parse p(Listing(Service("a") + "," + Service("b")), &refusing);
    EXPECT_EQ(p.result, 20);
    EXPECT_EQ(p.obj->services_count, 1u);
    EXPECT_EQ(p.obj->services_capacity, 1u);
    // rfind(prefix, 0) == 0 is a prefix test; text may follow the sentence.
    EXPECT_EQ(std::string(sj_parser_strerror(p.parser)).rfind("Failed to allocate memory.", 0), 0u);
}

namespace {

// Callback fixture: the names seen, and the failures to return by name.
std::vector<std::pair<std::string, int>> g_fail;

// Prints each name in brackets, so captured stdout shows which callbacks ran and in what order.
// Returns the code paired with that name in g_fail, first match first, or 0.
int Record(const char *name) {
    printf("[%s]", name);
    for (const auto &f : g_fail)
        if (f.first == name) return f.second;
    return 0;
}

// Answers register_service --list with the given exit status and the JSON as its output.
struct ListingHost : FakeHost {
    explicit ListingHost(const std::string &json, int status = 0) {
        Rule("register_service", "--list", status, json);
    }
};

// Four entries, of which "skipped" lacks the resource controller, so a walk should call back for
// a, b and c only.
const std::string kThree =
    Listing(Service("a") + ", " + Service("skipped", false) + ", " + Service("b") + ", " +
            Service("c"));

}  // namespace

// A clean walk runs the tool once with exactly {kTool, "--list"} and writes nothing to stderr.
TEST(ForAllServices, WalksServicesWithTheResourceController) {
    ListingHost host(kThree);
    g_fail = {};
    auto r = Checked(host, [] { return for_all_services(Record, 0); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[a][b][c]");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(host.Calls().size(), 1u);
    EXPECT_EQ(host.Calls()[0], (fakehost::Argv{kTool, "--list"}));
}

// With the flag at 0, the first nonzero return ends the walk: a returns 3, so only [a] prints.
// With the flag at 1 every service runs, and the status is c's 5, which replaces a's 3. b's 0 does
// not clear it.
TEST(ForAllServices, ContinueFlagDecidesWhetherFailuresStopTheWalk) {
    ListingHost host(kThree);
    g_fail = {{"a", 3}, {"c", 5}};
    auto stop = Checked(host, [] { return for_all_services(Record, 0); });
    EXPECT_EQ(stop.status, 3);
    EXPECT_EQ(stop.out, "[a]");
    auto go_on = Checked(host, [] { return for_all_services(Record, 1); });
    EXPECT_EQ(go_on.status, 5);  // the last failure
    EXPECT_EQ(go_on.out, "[a][b][c]");
    g_fail = {};
}

// The tool's exit status 4 comes back unchanged even with the continue flag set, and no callback
// runs.
TEST(ForAllServices, FailingUtilityPassesItsStatusUp) {
    ListingHost host(kThree, 4);
    g_fail = {};
    auto r = Checked(host, [] { return for_all_services(Record, 1); });
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out.find('['), std::string::npos);  // no callback
}

// For each listing the parser rejects, the walk returns -1 without a callback. stderr starts with
// the tool path and the parser's own message, checked as a prefix because some messages go on past
// it.
TEST(ForAllServices, UnparsableListingRunsNoCallback) {
    const std::string prefix = "Failed to parse output from " + kTool + ": ";
    struct Case {
        std::string listing, err;
    } cases[] = {
        {"", prefix + "JSON object is expected. Error occured at offset 0, character '\\x00'. \n"},
        {"{\"services\": [{\"name\": \"caf\xc3\xa9\", \"with_resource_controller\": true}]}",
         prefix + "Invalid character found in string. Check that strings do not contain control "
                  "characters. Error occured at offset 27, character '\\xc3'. \n"},
        {"{\"services\": [" + Service("a") + ", {\"with_resource_controller\": true}]}",
         prefix + "Some required fields are missing from the JSON object. Check that input JSON "
                  "document conforms to schema."},
        {"{\"services\": \"sshd\"}", prefix + "JSON array is expected."},
        {"{\"services\": [" + Service("a"), prefix + "JSON value separator (',') or end of array"},
        {"[" + Service("a") + "]", prefix + "JSON object is expected."},
    };
    for (const Case &c : cases) {
        ListingHost host(c.listing);
        g_fail = {};
        auto r = Checked(host, [] { return for_all_services(Record, 1); });
        EXPECT_EQ(r.status, 255) << c.listing;  // -1
        EXPECT_EQ(r.out, "") << c.listing;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.listing << "\n" << r.err;
        // Every failure report ends with a newline.
        EXPECT_EQ(r.err.back(), '\n');
    }
}

namespace {

// When set, the next strdup fails as if memory had run out. The core
// library is linked statically into this program, so its strdup calls
// resolve to this definition.
bool g_fail_strdup = false;

}  // namespace

// Fails only once per setting, because it clears the flag before returning null with errno ENOMEM.
// Otherwise it copies strlen(s)+1 bytes, terminator included. Parse's own strdup also passes
// through here, so the flag must stay unset while a Parse is built.
extern "C" char *strdup(const char *s) noexcept {
    if (g_fail_strdup) {
        g_fail_strdup = false;
        errno = ENOMEM;
        return nullptr;
    }
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy) memcpy(copy, s, n);
    return copy;
}

TEST(ForAllServices, ListingNeverReadIsAnEmptyDocument) {
    // The utility exits without writing while a process it left behind
    // keeps its standard output open: the capture gives up on the pipe
    // before a single read, so there is no text at all.
    ListingHost host("");
    // The script backgrounds a sleep that inherits stdout and exits 0 having written nothing,
    // giving the case described above.
    host.Write(kTool, "#!/bin/sh\nsleep 3 2>/dev/null &\nexit 0\n", 0755);
    g_fail = {};
    auto r = Checked(host, [] { return for_all_services(Record, 1); });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to parse output from " + kTool +
                         ": JSON object is expected. Error occured at offset 0, character "
                         "'\\x00'. \n");

    // Its stand-in text cannot be made: the report names the memory
    // failure, not whatever errno the run left behind.
    r = Checked(host, [] {
        // Set only once the walk is about to start, so the next strdup is the one refused.
        g_fail_strdup = true;
        return for_all_services(Record, 1);
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Memory allocation failed: " + std::string(strerror(ENOMEM)) + "\n");
}

namespace {

// Show runs show_services_action under the same leak-checked capture as the walk tests.
struct ShowHost : ListingHost {
    using ListingHost::ListingHost;
    fakehost::Result Show() { return Checked(*this, [] { return show_services_action(); }); }
};

}  // namespace

// An empty listing still yields the full frame with an empty array, and status 0.
TEST(ShowServices, EmptyListing) {
    ShowHost host(Listing(""));
    auto r = host.Show();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"services\": []}\n");
    EXPECT_EQ(r.err, "");
}

// Only entries with the resource controller are reported, in listing order. sshd is enabled
// because its drop-in exists under sshd.service.d; the path appends ".service" to the listed name.
// The output must also parse as JSON.
TEST(ShowServices, OneObjectPerServiceWithItsDropInState) {
    ShowHost host(Listing(Service("sshd") + ", " + Service("skipped", false) + ", " +
                          Service("cron.service")));
    host.Write("/usr/lib/systemd/system/sshd.service.d/" + kDropIn, kText);
    auto r = host.Show();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"services\": [{\"name\": \"sshd\", \"is_enabled\": true}, "
              "{\"name\": \"cron.service\", \"is_enabled\": false}]}\n");
    EXPECT_EQ(jsoncheck::JsonError(r.out), "");
}

TEST(ShowServices, NamesAreEscapedInsideTheJson) {
    // Listed as "we\"ird", "back\\slash" and "tab\there": decoded by the
    // parser to a quote, a backslash and a tab.
    ShowHost host(Listing(Service("we\\\"ird") + ", " + Service("back\\\\slash") + ", " +
                          Service("tab\\there") + ", " + Service("sl\\/ash")));
    // The drop-in sits under the decoded name with a literal quote, so only that entry shows
    // enabled.
    host.Write("/usr/lib/systemd/system/we\"ird.service.d/" + kDropIn, kText);
    auto r = host.Show();
    EXPECT_EQ(r.status, 0) << r.err;
    std::string canonical;
    // Compared in canonical form, so the check is on the decoded names rather than the escapes the
    // report picks. That is how \/ in the listing can come back as plain /. Keys appear in
    // canonical order.
    ASSERT_TRUE(jsoncheck::JsonCanonical(r.out, &canonical)) << canonical << "\n" << r.out;
    EXPECT_EQ(canonical,
              "{\"services\": [{\"is_enabled\": true, \"name\": \"we\\\"ird\"}, "
              "{\"is_enabled\": false, \"name\": \"back\\\\slash\"}, "
              "{\"is_enabled\": false, \"name\": \"tab\\there\"}, "
              "{\"is_enabled\": false, \"name\": \"sl/ash\"}]}");
}

// Whether the tool fails (exit 2 despite a valid listing), the listing does not parse, or there is
// no text, the action exits 1. It still prints the empty frame and explains itself on stderr.
TEST(ShowServices, FailuresStillPrintTheFrame) {
    struct Case {
        std::string listing;
        int status;
    } cases[] = {
        {Listing(Service("a")), 2},               // the utility fails
        {"{\"services\": [{}]}", 0},              // the listing does not parse
        {"", 0},                                  // nothing at all
    };
    for (const Case &c : cases) {
        ShowHost host(c.listing, c.status);
        auto r = host.Show();
        EXPECT_EQ(r.status, 1) << c.listing;
        EXPECT_EQ(r.out, "{\"services\": []}\n") << c.listing;
        EXPECT_NE(r.err, "") << c.listing;
    }
}
