// libFuzzer target for the panel's service listing (register_service --list)
// as lumivor reads it: parse_register_service_db_object over the text, then
// the walk that calls back for every service with the Resource Controller.
// Built and run by scripts/fuzz.
//
// The first input byte steers the run, the rest is the listing:
//   bits 0-4  which allocation through the parser's hooks fails (0: none),
//             so that every failure path of the parse is taken too;
//   bit 5     the walk stops at the first failing callback (else it goes on);
//   bits 6-7  which callback fails (0: none; else every n-th).
// Besides the sanitizers, the run checks what callers rely on: the result
// is the parser's error code, the parsed records lie inside the array and
// their names inside the document, the flags are 0 or 1, and the walk
// visits exactly the services with the Resource Controller, in order, with
// the result the flag asks for.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/json.h"
#include "utility/registered.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Allocation hooks that fail the n-th allocation and count what is live.
struct Hooks {
    unsigned fail_at;  // 1-based; 0 never
    unsigned calls;
    long live;
};

void *fz_malloc(void *ctx, size_t size) {
    auto *h = static_cast<Hooks *>(ctx);
    if (++h->calls == h->fail_at) return nullptr;
    void *p = malloc(size);
    if (p) h->live++;
    return p;
}
void *fz_realloc(void *ctx, void *ptr, size_t size) {
    auto *h = static_cast<Hooks *>(ctx);
    if (++h->calls == h->fail_at) return nullptr;
    void *p = realloc(ptr, size);
    if (p && !ptr) h->live++;
    return p;
}
void fz_free(void *ctx, void *ptr) {
    auto *h = static_cast<Hooks *>(ctx);
    if (ptr) h->live--;
    free(ptr);
}

// State of the walk's callback (a plain function pointer: file-level).
struct Walk {
    const char *doc;
    size_t len;
    unsigned fail_every;
    unsigned calls;
    std::vector<const char *> seen;
};
Walk *walk_state;

int callback(const char *name) {
    Walk &w = *walk_state;
    require(name && name >= w.doc && name + strlen(name) <= w.doc + w.len);
    w.seen.push_back(name);
    ++w.calls;
    return w.fail_every && w.calls % w.fail_every == 0 ? static_cast<int>(w.calls) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::vector<char> buf(data + 1, data + size);
    buf.push_back('\0');
    const char *doc = buf.data();
    const size_t len = strlen(doc);

    Hooks hooks{mode & 31u, 0, 0};
    sj_util_funcs funcs{&hooks, fz_malloc, fz_realloc, fz_free};
    sj_parser *p = sj_create_parser(buf.data(), &funcs);
    if (!p) {
        require(hooks.fail_at == 1);
        return 0;
    }
    register_service_db_object *obj = create_register_service_db_object(p);
    if (!obj) {
        require(hooks.fail_at == 2);
        sj_free_parser(p);
        return 0;
    }
    require(obj->services_count == 0 && obj->services_capacity == 0 && !obj->services);

    int rc = parse_register_service_db_object(p, obj);
    require(rc == p->error && rc >= 0 && rc <= 23);
    require(p->current >= doc && p->current <= doc + len);
    require(obj->services_count <= obj->services_capacity);
    require((obj->services_capacity == 0) == (obj->services == nullptr));
    // Every record counted is a complete one: parsed names and flags.
    for (size_t i = 0; i < obj->services_count; i++) {
        const register_service_db_service &s = obj->services[i];
        require(s.with_resource_controller == 0 || s.with_resource_controller == 1);
        require(s.is_running == 0 || s.is_running == 1);
        require(s.name && s.name >= doc && s.name + strlen(s.name) <= doc + len);
    }
    const char *text = sj_parser_strerror(p);
    require(text && strlen(text) < 1024);

    if (rc == 0) {
        Walk w{doc, len, static_cast<unsigned>(mode >> 6), 0, {}};
        walk_state = &w;
        const int continue_on_error = !(mode & 32u);
        int result = walk_register_service_db_object(obj, callback, continue_on_error);
        walk_state = nullptr;

        // What the walk should have done.
        std::vector<const char *> expect;
        int expect_result = 0;
        unsigned n = 0;
        for (size_t i = 0; i < obj->services_count; i++) {
            if (!obj->services[i].with_resource_controller) continue;
            expect.push_back(obj->services[i].name);
            ++n;
            if (w.fail_every && n % w.fail_every == 0) {
                expect_result = static_cast<int>(n);
                if (!continue_on_error) break;
            }
        }
        require(w.seen == expect);
        require(result == expect_result);
    }

    free_register_service_db_object_fields(p, obj);
    require(obj->services_count == 0 && obj->services_capacity == 0 && !obj->services);
    free_register_service_db_object(p, obj);
    sj_free_parser(p);
    require(hooks.live == 0);
    return 0;
}
