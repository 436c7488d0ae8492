// requesting_program_bench.exe: the cost of finding the program behind a
// Windows-channel request while another process holds many handles of
// another type (events), with one type reading per type number and one open
// per holder, against reading every entry's own type (one holder open and
// one handle duplication per handle).
//
//   requesting_program_bench.exe [ROUNDS] [EVENTS...]
//   requesting_program_bench.exe --pipe [ROUNDS]
//
// Prints, per event count, the table size and the median milliseconds of
// both ways. With --pipe: the median milliseconds of finding the program of
// a Windows OpenSSH pipe client (another process, handle_holder.exe):
// GetNamedPipeClientProcessId and the program-path lookup.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transport/handle_object_info.h"
#include "tests/support/windows/helper_process.h"
#include "transport/requesting_program.h"
#include "transport/system_handle_list.h"

namespace {

double NowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The lookup reading every entry's type on its own, each with its own open
// of the holder and duplication of the handle.
bool FindPerEntry(const char* mappingName, CString& path) {
    SystemHandleTable table;
    if (!table.Query()) return false;
    std::vector<SystemHandleEntry> sections;
    for (DWORD i = 0; i < table.Count(); ++i) {
        SystemHandleEntry entry = table.Entry(i);
        CString type;
        if (GetHandleTypeName(entry.handle, entry.processId, type) && type == "Section") sections.push_back(entry);
    }
    size_t n = std::strlen(mappingName);
    for (const SystemHandleEntry& entry : sections) {
        CString type, name;
        if (!GetHandleTypeName(entry.handle, entry.processId, type) ||
            !GetHandleObjectName(entry.handle, entry.processId, name))
            continue;
        std::string text = name.str();
        if (text.size() > n) text = text.substr(text.size() - n);
        if (text != mappingName) continue;
        return entry.processId && GetProcessProgramPath(entry.processId, path);
    }
    return false;
}

}  // namespace

int PipeClientLookup(int rounds) {
    std::string path = "\\\\.\\pipe\\keyferry-bench-" + std::to_string(GetCurrentProcessId());
    FileHandle server(CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr));
    if (!server) {
        std::fprintf(stderr, "requesting_program_bench: cannot create %s\n", path.c_str());
        return 1;
    }
    HelperProcess client;
    if (!client.Start(ProgramBesideThis("handle_holder.exe"), "--pipe " + path)) {
        std::fprintf(stderr, "requesting_program_bench: the pipe client did not start\n");
        return 1;
    }
    if (!ConnectNamedPipe(server.Get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        std::fprintf(stderr, "requesting_program_bench: no pipe client\n");
        return 1;
    }
    std::vector<double> times;
    CString program;
    for (int r = 0; r < rounds; ++r) {
        double start = NowMs();
        ULONG processId = 0;
        bool found = GetNamedPipeClientProcessId(server.Get(), &processId) && GetProcessProgramPath(processId, program);
        times.push_back(NowMs() - start);
        if (!found || processId != client.ProcessId()) {
            std::fprintf(stderr, "requesting_program_bench: the pipe client was not found\n");
            return 1;
        }
    }
    std::printf("pipe client lookup: median %.3f ms over %d rounds (%s)\n", Median(times), rounds, program.GetString());
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--pipe") == 0) return PipeClientLookup(argc > 2 ? std::atoi(argv[2]) : 101);
    int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
    std::vector<long> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::atol(argv[i]));
    if (counts.empty()) counts = {0, 2000, 8000};
    std::string holderPath = ProgramBesideThis("handle_holder.exe");
    std::printf("%8s %8s %14s %14s %14s\n", "events", "entries", "lookup ms", "per-entry ms", "ratio");
    for (long count : counts) {
        std::string name = "KfBenchMapping" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(count);
        HelperProcess holder;
        if (!holder.Start(holderPath, "--mapping " + name + " --events " + std::to_string(count))) {
            std::fprintf(stderr, "requesting_program_bench: cannot start %s\n", holderPath.c_str());
            return 1;
        }
        SystemHandleTable table;
        table.Query();
        std::vector<double> fast, slow;
        for (int r = 0; r < rounds; ++r) {
            CString path;
            double start = NowMs();
            bool found = FindRequestingProgram(name.c_str(), path);
            fast.push_back(NowMs() - start);
            if (!found) {
                std::fprintf(stderr, "requesting_program_bench: the holder was not found\n");
                return 1;
            }
        }
        for (int r = 0; r < (rounds + 2) / 3; ++r) {
            CString path;
            double start = NowMs();
            bool found = FindPerEntry(name.c_str(), path);
            slow.push_back(NowMs() - start);
            if (!found) {
                std::fprintf(stderr, "requesting_program_bench: the per-entry lookup found nothing\n");
                return 1;
            }
        }
        double a = Median(fast), b = Median(slow);
        std::printf("%8ld %8lu %14.2f %14.2f %14.1f\n", count, table.Count(), a, b, a > 0 ? b / a : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
