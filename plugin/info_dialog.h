// CInfoDlg: the about box (template IDD_ABOUT), "About Keyferry plugin...".
#ifndef KEYFERRY_PLUGIN_INFO_DIALOG_H
#define KEYFERRY_PLUGIN_INFO_DIALOG_H

#include "framework/win/dialog.h"
#include "resources/resource_ids.h"

class CInfoDlg : public CDialog {
public:
    // parent null: owned as any parentless modal dialog is.
    explicit CInfoDlg(HWND parent = nullptr) : CDialog(IDD_ABOUT, parent) {}
};

#endif
