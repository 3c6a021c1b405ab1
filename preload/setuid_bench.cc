// setuid() to the process's own uid through libqarno_setuid against the C
// library's own setuid(). For a uid of 9999 or less the library adds a read
// of its lookup cache and one indirect call: no syslog set-up and no move.
// Run as any user; the identity does not change.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using setuid_fn = int (*)(uid_t);

// The C library's definition, whichever definition the program binds to.
setuid_fn LibcSetuid() {
    static setuid_fn fn = [] {
        void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        return libc != nullptr ? reinterpret_cast<setuid_fn>(dlsym(libc, "setuid")) : nullptr;
    }();
    return fn;
}

void CheckSetup(benchmark::State &state) {
    if (getuid() > 9999) state.SkipWithError("needs a uid of 9999 or less (no move)");
    if (LibcSetuid() == nullptr || LibcSetuid() == &setuid)
        state.SkipWithError("setuid() is not the library's here");
}

void BM_LibcSetuid(benchmark::State &state) {
    CheckSetup(state);
    const uid_t uid = getuid();
    for (auto _ : state) benchmark::DoNotOptimize(LibcSetuid()(uid));
}
BENCHMARK(BM_LibcSetuid);

void BM_LibrarySetuid(benchmark::State &state) {
    CheckSetup(state);
    const uid_t uid = getuid();
    for (auto _ : state) benchmark::DoNotOptimize(setuid(uid));
}
BENCHMARK(BM_LibrarySetuid);

}  // namespace

BENCHMARK_MAIN();
