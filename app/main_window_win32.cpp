// The main window: the start-up, its class, creation, message handling, paint and
// the message loop.
#include "app/shell_win32.h"

#include "app/status_log.h"
#include "host/host.h"

HINSTANCE AppInstance = nullptr;
char WindowTitle[WindowTextSize] = "";
char WindowClassName[WindowTextSize] = "";

namespace {

constexpr int ClassBackground = COLOR_WINDOW + 1;

LRESULT OnDestroy() {
    PostQuitMessage(0);
    return 0;
}

LRESULT OnPaint(HWND window) {
    PaintMainWindow(window);
    return 0;
}

// Every key-down ends here with 0: the arrows move the window, the rest are
// swallowed, so no key gets the default handling.
LRESULT OnKeyDown(HWND window, WPARAM key) {
    switch (key) {
    case VK_LEFT: NudgeWindow(window, -1, 0); break;
    case VK_UP: NudgeWindow(window, 0, -1); break;
    case VK_RIGHT: NudgeWindow(window, 1, 0); break;
    case VK_DOWN: NudgeWindow(window, 0, 1); break;
    default: break;
    }
    return 0;
}

LRESULT OnCommand(HWND window, WPARAM wparam, LPARAM lparam) {
    switch (LOWORD(wparam)) {
    case CmdAbout:
        DialogBoxParamA(AppInstance, MAKEINTRESOURCEA(AboutDialogId), window, AboutDialogProc, 0);
        return 0;
    case CmdExit:
        DestroyWindow(window);
        return 0;
    default:
        return DefWindowProcA(window, WM_COMMAND, wparam, lparam);
    }
}

}  // namespace

void LoadWindowTexts(HINSTANCE instance) {
    LoadStringA(instance, TitleStringId, WindowTitle, WindowTextSize);
    LoadStringA(instance, ClassNameStringId, WindowClassName, WindowTextSize);
}

void RegisterMainWindowClass(HINSTANCE instance) {
    WNDCLASSEXA window_class = {};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = MainWindowProc;
    window_class.cbClsExtra = 0;
    window_class.cbWndExtra = 0;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(AppIconId));
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(ClassBackground));
    window_class.lpszMenuName = MAKEINTRESOURCEA(MainMenuId);
    window_class.lpszClassName = WindowClassName;
    window_class.hIconSm = nullptr;
    RegisterClassExA(&window_class);
}

HWND CreateMainWindow(HINSTANCE instance) {
    return CreateWindowExA(0, WindowClassName, WindowTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                           MainWindowWidthPx, MainWindowHeightPx, nullptr, nullptr, instance, nullptr);
}

HWND StartShell(HINSTANCE instance, int show, HACCEL* accelerators) {
    *accelerators = nullptr;
    LoadWindowTexts(instance);
    RegisterMainWindowClass(instance);
    StatusClear();  // no window yet, so no repaint is asked for
    AppInstance = instance;

    HWND window = CreateMainWindow(instance);
    MainWindow = window;
    if (window == nullptr) return nullptr;

    ShowWindow(window, show);
    UpdateWindow(window);  // painted once before the worker starts
    *accelerators = LoadAcceleratorsA(instance, MAKEINTRESOURCEA(AcceleratorTableId));
    return window;
}

int RunMessageLoop(HACCEL accelerators) {
    MSG message = {};
    while (GetMessageA(&message, nullptr, 0, 0)) {
        if (!TranslateAcceleratorA(message.hwnd, accelerators, &message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    return static_cast<int>(message.wParam);
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_DESTROY: return OnDestroy();
    case WM_PAINT: return OnPaint(window);
    case WM_KEYDOWN: return OnKeyDown(window, wparam);
    case WM_COMMAND: return OnCommand(window, wparam, lparam);
    default: return DefWindowProcA(window, message, wparam, lparam);
    }
}

// The logo is loaded and released again at every paint, so a paint holds no GDI
// object once it returns. The copy rectangle is larger than the logo; only the
// logo's own 160 x 46 pixels land on the window.
void PaintMainWindow(HWND window) {
    PAINTSTRUCT paint;
    HDC device = BeginPaint(window, &paint);
    HBITMAP logo = LoadBitmapA(AppInstance, MAKEINTRESOURCEA(LogoBitmapId));
    HDC memory = CreateCompatibleDC(device);
    SelectObject(memory, logo);
    BitBlt(device, LogoLeftPx, LogoTopPx, LogoCopyWidthPx, LogoCopyHeightPx, memory, 0, 0, SRCCOPY);
    DeleteDC(memory);
    DeleteObject(logo);
    // The log comes after the logo, so a long row is drawn over it.
    StatusDraw(device);
    EndPaint(window, &paint);
}

// Nothing keeps the window on the screen: it goes wherever the keys take it.
void NudgeWindow(HWND window, int dx, int dy) {
    RECT frame;
    GetWindowRect(window, &frame);
    MoveWindow(window, frame.left + dx, frame.top + dy, frame.right - frame.left,
               frame.bottom - frame.top, TRUE);
}
