// CInfoDlg: the about box (template 3005), "About Keyferry plugin...".
#ifndef KEYFERRY_PLUGIN_INFO_DIALOG_H
#define KEYFERRY_PLUGIN_INFO_DIALOG_H

#include "dialog.h"

constexpr UINT kInfoDialogId = 3005;

class CInfoDlg : public CDialog {
public:
    // parent null: owned as any parentless modal dialog is.
    explicit CInfoDlg(HWND parent = nullptr) : CDialog(kInfoDialogId, parent) {}
};

#endif
