// Drawing the status log into the main window's paint, with the DC as it comes.
#include <windows.h>

#include <cstring>

#include "app/status_log.h"

namespace {
constexpr int RowLeftPx = 5;
constexpr int FirstRowTopPx = 10;
constexpr int RowPitchPx = 18;
}  // namespace

// Draws from a copy taken under the log's lock, so the worker can go on writing
// while the text is drawn and a paint never sees a half-written line
// (docs/decisions.md: The paint draws from a copy of the log). Empty slots leave
// their row blank; rows never close up.
void StatusDraw(void* device_context) {
    HDC device = static_cast<HDC>(device_context);
    const StatusLogState log = StatusSnapshot();
    for (int slot = 0; slot < StatusLineCount; ++slot) {
        const char* text = log.lines[slot];
        const int length = static_cast<int>(strnlen(text, StatusLineSize));
        if (length == 0) continue;
        TextOutA(device, RowLeftPx, FirstRowTopPx + RowPitchPx * slot, text, length);
    }
}
