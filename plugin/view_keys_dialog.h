// CViewKeysDlg: the key list dialog (template IDD_VIEW_KEYS, resource_ids.h),
// "Active public keys": one line per key, its columns (key_list_layout.h)
// as wide as their widest text, the dialog widened to show whole lines
// where the work area allows (the list scrolls sideways for the rest).
#ifndef KEYFERRY_PLUGIN_VIEW_KEYS_DIALOG_H
#define KEYFERRY_PLUGIN_VIEW_KEYS_DIALOG_H

#include "framework/base/cstring.h"
#include "framework/win/dialog.h"
#include "plugin/key_list_layout.h"

class CViewKeysDlg : public CDialog {
public:
    // keyLines is not owned and must outlive the dialog; its strings are
    // shown in array order when the dialog opens.
    CViewKeysDlg(HWND parent, CStringArray* keyLines);

    CStringArray* m_keyLines;
    CListBox m_keyList;
    KeyListLayout m_layout{};  // the columns chosen for the lines

protected:
    // Lays out the columns and fills the list; focus goes to the default
    // button.
    BOOL OnInitDialog() override;
    void DoDataExchange() override;

private:
    // Measures the lines in the list's font, sets the tab stops and the
    // scroll width and widens the dialog, the list and the close button.
    void FitColumns();
};

#endif
