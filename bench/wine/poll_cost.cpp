// poll_cost.exe: the CPU cost of the worker's waiting rhythm on this host, apart
// from the program, to tell the rhythm's own cost from the rest of TAMLIN.exe's.
//
//   poll_cost.exe SECONDS CALLS   SECONDS of passes, each CALLS FT_GetStatus (of
//                                 the FTD2XX.dll in the system directory, through
//                                 the program's own loader) and one Sleep(1), at a
//                                 1 ms timer resolution as the program sets it
//
// Prints one line: passes, the mean pass, and the process's CPU time as a share
// of one core. Built and run by bench/wine_measure.sh --attribution.
#include <windows.h>

#include <mmsystem.h>

#include <cstdio>
#include <cstdlib>

#include "adapter/d2xx.h"

namespace {

constexpr UINT TimerResolutionMs = 1;
constexpr char AdapterDescription[] = "FT232R USB UART";

double Seconds(const FILETIME& t) {
    return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
}

double ProcessCpuSeconds() {
    FILETIME created, ended, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    return Seconds(kernel) + Seconds(user);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: poll_cost.exe SECONDS CALLS\n");
        return 2;
    }
    const DWORD seconds = DWORD(std::atoi(argv[1]));
    const int calls = std::atoi(argv[2]);
    timeBeginPeriod(TimerResolutionMs);

    FT_HANDLE adapter = nullptr;
    if (calls > 0) {
        uint32_t count = 0;
        FT_CreateDeviceInfoList(&count);
        if (FT_OpenEx(const_cast<char*>(AdapterDescription), FT_OPEN_BY_DESCRIPTION, &adapter) != FT_OK) {
            std::fprintf(stderr, "poll_cost: the adapter does not open\n");
            return 1;
        }
    }

    LARGE_INTEGER frequency, t0, t1;
    QueryPerformanceFrequency(&frequency);
    const double cpu0 = ProcessCpuSeconds();
    QueryPerformanceCounter(&t0);
    const DWORD start = GetTickCount();
    long passes = 0;
    while (GetTickCount() - start < seconds * 1000) {
        for (int i = 0; i < calls; ++i) {
            uint32_t rx = 0, tx = 0, events = 0;
            FT_GetStatus(adapter, &rx, &tx, &events);
        }
        Sleep(1);
        ++passes;
    }
    QueryPerformanceCounter(&t1);
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = double(t1.QuadPart - t0.QuadPart) / double(frequency.QuadPart);
    std::printf("poll_cost %d call(s) per pass: %ld passes in %.2f s (%.3f ms each), CPU %.3f s = %.2f %% of one core\n",
                calls, passes, wall, 1000.0 * wall / double(passes), cpu, 100.0 * cpu / wall);
    timeEndPeriod(TimerResolutionMs);
    if (adapter != nullptr) FT_Close(adapter);
    return 0;
}
