// The Windows application shell: the start-up pieces of the entry point, the main
// window with its logo and status log, and the About dialog. Everything here runs
// on the GUI thread; the resource numbers are app/resource.h's.
#pragma once

#include <windows.h>

#include "app/resource.h"

constexpr int TitleStringId = TAMLIN_TITLE_STRING;
constexpr int ClassNameStringId = TAMLIN_CLASS_NAME_STRING;
constexpr int AppIconId = TAMLIN_APP_ICON;
constexpr int LogoBitmapId = TAMLIN_LOGO_BITMAP;
constexpr int MainMenuId = TAMLIN_MAIN_MENU;
constexpr int AcceleratorTableId = TAMLIN_ACCELERATORS;
constexpr int AboutDialogId = TAMLIN_ABOUT_DIALOG;
constexpr int AboutIconControlId = TAMLIN_ABOUT_ICON_CONTROL;
constexpr int AboutListId = TAMLIN_ABOUT_LIST_CONTROL;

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

// The entry point's start-up of the window, whole: the texts, the class, an
// empty log, AppInstance, the main window (also in MainWindow) shown in the show
// state the program was started with and painted once, and the accelerator table
// for the message loop in *accelerators (null when it cannot be loaded). Returns
// the window, or null when it cannot be created; then nothing after that is done.
HWND StartShell(HINSTANCE instance, int show, HACCEL* accelerators);
int RunMessageLoop(HACCEL accelerators);  // returns the quit message's code

// The pieces of the start-up, in the order StartShell uses them.
void LoadWindowTexts(HINSTANCE instance);  // title and class name from the string table
void RegisterMainWindowClass(HINSTANCE instance);
HWND CreateMainWindow(HINSTANCE instance);  // hidden until shown; null on failure

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void PaintMainWindow(HWND window);
void NudgeWindow(HWND window, int dx, int dy);

INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
