// The main window's handle, shared by the GUI thread (writer) and the worker.
#include "host/host.h"

void* MainWindow = nullptr;
