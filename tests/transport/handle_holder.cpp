// handle_holder.exe: a process that holds handles for the requesting-program
// tests and benchmark, until its standard input ends.
//
//   handle_holder.exe [--mapping NAME]... [--events N] [--pipe PATH]
//
// Creates each named file mapping (8192 bytes) and N unnamed events, opens
// the client end of the named pipe PATH (a client the agent's pipe lookup
// finds), prints "ready" and waits for the end of standard input.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    std::vector<HANDLE> held;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mapping") == 0 && i + 1 < argc) {
            HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, argv[++i]);
            if (!mapping) {
                std::fprintf(stderr, "handle_holder: mapping %s: error %lu\n", argv[i], GetLastError());
                return 1;
            }
            held.push_back(mapping);
        } else if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) {
            long count = std::strtol(argv[++i], nullptr, 10);
            for (long n = 0; n < count; ++n) {
                HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                if (!event) {
                    std::fprintf(stderr, "handle_holder: event %ld: error %lu\n", n, GetLastError());
                    return 1;
                }
                held.push_back(event);
            }
        } else if (std::strcmp(argv[i], "--pipe") == 0 && i + 1 < argc) {
            HANDLE pipe = CreateFileA(argv[++i], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE) {
                std::fprintf(stderr, "handle_holder: pipe %s: error %lu\n", argv[i], GetLastError());
                return 1;
            }
            held.push_back(pipe);
        } else {
            std::fprintf(stderr, "usage: handle_holder.exe [--mapping NAME]... [--events N] [--pipe PATH]\n");
            return 2;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[256];
    DWORD got = 0;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    for (HANDLE h : held) CloseHandle(h);
    return 0;
}
