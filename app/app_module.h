// The application module: owns the main window and runs the user-interface thread's
// message loop until the window is destroyed.
#pragma once

#include <windows.h>

#include "app/main_dlg.h"
#include "kit/window_layer.h"

class CKillAppModule : public CAppModule {
public:
    ~CKillAppModule() override = default;

    // Creates the main window and pumps messages until it is destroyed.
    void Run();

    CMainDlg mainDlg;
};

// The one module of the process; the main window reaches its message loop through it.
extern CKillAppModule appModule;
