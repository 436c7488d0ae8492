// CDialog and CListBox: modal dialogs from templates in the current module's
// resources, with virtual handlers for initialisation, OK and Cancel.
#ifndef KEYFERRY_FRAMEWORK_WIN_DIALOG_H
#define KEYFERRY_FRAMEWORK_WIN_DIALOG_H

#include "framework/win/win32.h"

#include "framework/base/cstring.h"

// A list-box control of a dialog, bound by CDialog::BindControl; the
// control belongs to the dialog.
class CListBox {
public:
    // Index of the new string, or LB_ERR / LB_ERRSPACE.
    int AddString(const char* text);
    int GetCount() const;
    // The string at index (empty when there is none).
    CString GetText(int index) const;

    HWND m_hWnd = nullptr;
};

class CDialog {
public:
    // parent null: the thread's active window owns the dialog, as for any
    // parentless modal dialog.
    explicit CDialog(UINT templateId, HWND parent = nullptr);
    virtual ~CDialog();
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // Shows the dialog and returns the EndDialog result; -1 when the
    // template cannot be found or the dialog cannot be made.
    INT_PTR DoModal();
    void EndDialog(int result);
    HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }

    HWND m_hWnd = nullptr;

protected:
    // Binds controls (DoDataExchange) and returns TRUE: focus to the
    // default control.
    virtual BOOL OnInitDialog();
    // Binds the dialog's controls to members; called by OnInitDialog.
    virtual void DoDataExchange() {}
    // Binds control id to box; FALSE when the dialog has no such control.
    BOOL BindControl(int id, CListBox& box);
    virtual void OnOK();      // EndDialog(IDOK)
    virtual void OnCancel();  // EndDialog(IDCANCEL)
    // Every other message; the default handles nothing (FALSE).
    virtual BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    UINT m_templateId;
    HWND m_parent;
};

#endif
