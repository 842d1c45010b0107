// The status log's slots and their writers, guarded by the log's own lock.
#include "app/status_log.h"

#include <cstring>
#include <mutex>

#include "host/host.h"

namespace {

StatusLogState StatusLog = {};
std::mutex StatusLock;

bool TooLong(const char* text) {
    return strnlen(text, StatusLineSize) >= static_cast<size_t>(StatusLineSize);
}

void CopyLine(int slot, const char* text) {
    std::strcpy(StatusLog.lines[slot], text);
}

// Asked after the lock is released: the paint that follows takes the lock itself.
void AskRepaint() {
    if (MainWindow != nullptr) HostRequestRepaint(MainWindow);
}

}  // namespace

void StatusAddLine(const char* text) {
    // An overlong text is refused before anything moves, so that a refused line
    // neither drops the oldest line nor leaves the newest one twice on the screen
    // (docs/decisions.md: A long text refused before the log scrolls).
    if (TooLong(text)) return;
    {
        std::lock_guard<std::mutex> hold(StatusLock);
        if (StatusLog.full) {
            for (int k = 1; k < StatusLineCount; ++k) {
                std::memcpy(StatusLog.lines[k - 1], StatusLog.lines[k], StatusLineSize);
            }
        }
        CopyLine(StatusLog.index, text);
        if (StatusLog.index >= StatusLineCount - 1) {
            StatusLog.full = 1;
        } else {
            ++StatusLog.index;
        }
    }
    AskRepaint();
}

void StatusSetLine(const char* text) {
    if (TooLong(text)) return;
    {
        std::lock_guard<std::mutex> hold(StatusLock);
        CopyLine(StatusLog.index, text);
    }
    AskRepaint();
}

void StatusClear() {
    {
        std::lock_guard<std::mutex> hold(StatusLock);
        std::memset(StatusLog.lines, 0, sizeof StatusLog.lines);
        StatusLog.index = 0;
        StatusLog.full = 0;
    }
    AskRepaint();
}

StatusLogState StatusSnapshot() {
    std::lock_guard<std::mutex> hold(StatusLock);
    return StatusLog;
}
