// CViewKeysDlg: the key list dialog (template IDD_VIEW_KEYS, resource_ids.h),
// "Active public keys".
#ifndef KEYFERRY_PLUGIN_VIEW_KEYS_DIALOG_H
#define KEYFERRY_PLUGIN_VIEW_KEYS_DIALOG_H

#include "framework/cstring.h"
#include "framework/dialog.h"

class CViewKeysDlg : public CDialog {
public:
    // keyLines is not owned and must outlive the dialog; its strings are
    // shown in array order when the dialog opens.
    CViewKeysDlg(HWND parent, CStringArray* keyLines);

    CStringArray* m_keyLines;
    CListBox m_keyList;

protected:
    // Fills the list; focus goes to the default button.
    BOOL OnInitDialog() override;
    void DoDataExchange() override;
};

#endif
