// The status log: the ten lines of text that the main window shows under its logo.
// Written by the worker thread (and once by the GUI thread at start-up), drawn by
// the GUI thread; every access holds the log's own lock.
#pragma once

#include <cstdint>

constexpr int StatusLineCount = 10;
constexpr int StatusLineSize = 260;  // a text of at most 259 characters and its zero

struct StatusLogState {
    char lines[StatusLineCount][StatusLineSize];
    int32_t index;  // the slot of the next added line and of the current line
    uint32_t full;  // set once a line was added into slot 9
};

void StatusAddLine(const char* text);
void StatusSetLine(const char* text);
void StatusClear();

// Copies the log as it stands under its lock (what a paint sees).
StatusLogState StatusSnapshot();

// Draws the non-empty slots into the paint's device context (Windows only).
void StatusDraw(void* device_context);
