// lumivor: per-user resource limits on systemd user slices.
#include <cstdio>

int main(int argc, char **argv) {
    (void)argc;
    std::printf("Usage: %s [OPTIONS]...\n\n", argv[0]);
    return 0;
}
