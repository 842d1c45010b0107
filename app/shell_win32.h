// The Windows application shell: the start-up pieces of the entry point, the main
// window with its logo and status log, and the About dialog. Everything here runs
// on the GUI thread; the resource numbers match tamlin.rc.
#pragma once

#include <windows.h>

constexpr int TitleStringId = 103;
constexpr int ClassNameStringId = 109;
constexpr int AppIconId = 107;
constexpr int LogoBitmapId = 129;
constexpr int MainMenuId = 109;
constexpr int AcceleratorTableId = 109;
constexpr int AboutDialogId = 103;
constexpr int AboutIconControlId = 2;
constexpr int AboutListId = 1000;

constexpr int WindowTextSize = 100;
constexpr int MainWindowWidthPx = 500;
constexpr int MainWindowHeightPx = 250;
constexpr int LogoLeftPx = 300;
constexpr int LogoTopPx = 5;
constexpr int LogoCopyWidthPx = 450;
constexpr int LogoCopyHeightPx = 400;

extern HINSTANCE AppInstance;
extern char WindowTitle[WindowTextSize];
extern char WindowClassName[WindowTextSize];

// Start-up, in the order the entry point uses them.
void LoadWindowTexts(HINSTANCE instance);  // title and class name from the string table
void RegisterMainWindowClass(HINSTANCE instance);
HWND CreateMainWindow(HINSTANCE instance);  // hidden until shown; null on failure
int RunMessageLoop(HACCEL accelerators);    // returns the quit message's code

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void PaintMainWindow(HWND window);
void NudgeWindow(HWND window, int dx, int dy);

INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
