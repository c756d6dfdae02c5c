// Stands in for a running client program (copied as steam.exe and the like): it only
// waits until it is ended, so tests can point registry values at a live process.
#include <unistd.h>

#include <cstdio>

int main() {
    std::puts("ready");
    std::fflush(stdout);
    while (true) ::pause();
}
