/*
 * Shows the caller's key lines in a list box, filled once as the dialog opens; a null array leaves
 * the list empty.
 */
#include "plugin/view_keys_dialog.h"

#include "resources/resource_ids.h"

CViewKeysDlg::CViewKeysDlg(HWND parent, CStringArray* keyLines)
    : CDialog(IDD_VIEW_KEYS, parent), m_keyLines(keyLines) {}

void CViewKeysDlg::DoDataExchange() { BindControl(IDC_KEY_LIST, m_keyList); }

BOOL CViewKeysDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    for (int i = 0; m_keyLines && i < m_keyLines->GetSize(); ++i) m_keyList.AddString(m_keyLines->GetAt(i));
    return TRUE;
}
