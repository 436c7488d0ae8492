#include "plugin/view_keys_dialog.h"

#include <cstring>

#include "plugin/key_list_layout.h"
#include "resources/resource_ids.h"

namespace {

// How much of a comment the dialog is widened for; longer ones scroll.
constexpr int kShownCommentChars = 40;

// The widest text of each column over all lines, in the list's font.
void MeasureColumns(HDC dc, const CStringArray& lines, int widths[kKeyListColumns]) {
    for (int i = 0; i < lines.GetSize(); ++i) {
        const char* field = lines.GetAt(i).GetString();
        for (int column = 0; column < kKeyListColumns; ++column) {
            const char* tab = column + 1 < kKeyListColumns ? std::strchr(field, '\t') : nullptr;
            const int length = static_cast<int>(tab ? tab - field : std::strlen(field));
            SIZE size = {};
            if (length > 0 && GetTextExtentPoint32A(dc, field, length, &size) && size.cx > widths[column]) {
                widths[column] = size.cx;
            }
            if (!tab) break;
            field = tab + 1;
        }
    }
}

// Widens window by delta pixels and moves it left as far as needed (not
// past the work area's left edge) to keep it on the work area.
void Widen(HWND window, int delta) {
    RECT frame = {};
    GetWindowRect(window, &frame);
    RECT work = {};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    const int width = frame.right - frame.left + delta;
    int left = frame.left;
    if (left + width > work.right) left = work.right - width;
    if (left < work.left) left = work.left;
    SetWindowPos(window, nullptr, left, frame.top, width, frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Moves control (a child of dialog) right by delta pixels, or makes it
// wider by delta when grow is set.
void Shift(HWND dialog, HWND control, int delta, bool grow) {
    RECT r = {};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    if (grow) {
        SetWindowPos(control, nullptr, 0, 0, r.right - r.left + delta, r.bottom - r.top,
                     SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
    } else {
        SetWindowPos(control, nullptr, r.left + delta, r.top, 0, 0, SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
    }
}

}  // namespace

CViewKeysDlg::CViewKeysDlg(HWND parent, CStringArray* keyLines)
    : CDialog(IDD_VIEW_KEYS, parent), m_keyLines(keyLines) {}

void CViewKeysDlg::DoDataExchange() { BindControl(IDC_KEY_LIST, m_keyList); }

BOOL CViewKeysDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (m_keyLines && m_keyLines->GetSize() > 0 && m_keyList.m_hWnd) FitColumns();
    for (int i = 0; m_keyLines && i < m_keyLines->GetSize(); ++i) m_keyList.AddString(m_keyLines->GetAt(i));
    return TRUE;
}

void CViewKeysDlg::FitColumns() {
    HWND list = m_keyList.m_hWnd;
    HDC dc = GetDC(list);
    if (!dc) return;
    HGDIOBJ font = reinterpret_cast<HGDIOBJ>(SendMessageA(list, WM_GETFONT, 0, 0));
    HGDIOBJ previous = font ? SelectObject(dc, font) : nullptr;
    int widths[kKeyListColumns] = {};
    MeasureColumns(dc, *m_keyLines, widths);
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE letters = {};
    GetTextExtentPoint32A(dc, kLetters, 52, &letters);
    if (previous) SelectObject(dc, previous);
    ReleaseDC(list, dc);

    const int average = AverageCharWidth(letters.cx);
    m_layout = LayOutKeyList(widths, average);
    SendMessageA(list, LB_SETTABSTOPS, kKeyListColumns - 1, reinterpret_cast<LPARAM>(m_layout.tabStops));
    // Past the list's width, the comments scroll.
    const int content = m_layout.width + average;
    SendMessageA(list, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(content), 0);

    // Wide enough for the fingerprints and the first kShownCommentChars
    // of the comments where the work area allows, never narrower than the
    // template.
    const int commentStart = TabStopPixels(m_layout.tabStops[kKeyListColumns - 2], average);
    int shown = commentStart + kShownCommentChars * average;
    if (shown > m_layout.width) shown = m_layout.width;
    RECT client = {};
    GetClientRect(list, &client);
    RECT work = {};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    RECT frame = {};
    GetWindowRect(m_hWnd, &frame);
    const int room = (work.right - work.left) - (frame.right - frame.left);  // what the dialog may grow
    int delta = shown + average - (client.right - client.left);
    if (delta > room) delta = room;
    if (delta <= 0) return;
    Widen(m_hWnd, delta);
    Shift(m_hWnd, list, delta, true);
    Shift(m_hWnd, GetDlgItem(IDOK), delta, false);
}
