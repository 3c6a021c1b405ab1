// Leak checking inside FakeHost::Call children: they end with _exit, so
// LeakSanitizer's check at exit never runs there. Sanitizer builds check
// explicitly; other builds report no leaks.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "tests/support/fakehost.h"

namespace leakcheck {

// Non-zero when LeakSanitizer finds leaked memory (the report is on stderr).
inline int Leaks() {
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check();
#else
    return 0;
#endif
}

// Runs fn inside the host; its result (low byte) is the status, and in the
// sanitizer build a leak turns it into 99.
template <class F>
fakehost::Result Checked(fakehost::FakeHost &host, F fn) {
    return host.Call([&] {
        int rc = fn() & 0xff;
        return Leaks() ? 99 : rc;
    });
}

}  // namespace leakcheck
