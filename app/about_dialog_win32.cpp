// The About dialog: the program's version and the firmware packages built in.
#include "app/shell_win32.h"

#include <cstdio>

#include "update/update.h"

namespace {

constexpr int AboutRowSize = 300;

// One row per filled catalogue slot, in catalogue order. Inserting at the end
// keeps that order even though the list box sorts what it is given by LB_ADDSTRING.
void FillPackageList(HWND dialog) {
    SendDlgItemMessageA(dialog, AboutListId, LB_RESETCONTENT, 0, 0);
    const FirmwareCatalogueTables* catalogue = FirmwareCatalogue;
    for (int slot = 0; slot < CatalogueSlots; ++slot) {
        const char* model = catalogue->model_name[slot];
        const uint8_t* version = catalogue->version[slot];
        if (model == nullptr || version == nullptr) continue;
        char row[AboutRowSize];
        std::snprintf(row, sizeof row, "%s ver. %02X.%02X", model, version[1], version[0]);
        SendDlgItemMessageA(dialog, AboutListId, LB_INSERTSTRING, static_cast<WPARAM>(-1),
                            reinterpret_cast<LPARAM>(row));
    }
}

}  // namespace

INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        FillPackageList(dialog);
        return TRUE;  // focus goes to the first tab stop, the OK button
    case WM_COMMAND: {
        const WORD command = LOWORD(wparam);
        if (command != IDOK && command != IDCANCEL) return FALSE;
        EndDialog(dialog, command);
        return TRUE;
    }
    default:
        return FALSE;
    }
}
