// The key list's columns: laid out from the widest text of each column in
// a real font (the dialog's, "MS Shell Dlg" 8 points), every field of every
// line starts at its column's tab stop when the system expands the tabs
// (GetTabbedTextExtent with the stops the list box would use), with at
// least the gap after the widest text before it; a long comment only makes
// the line longer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/win/win32.h"
#include "plugin/key_list_layout.h"

namespace {

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (int column = 0; column + 1 < kKeyListColumns; ++column) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string::npos) break;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

int TextWidth(HDC dc, const std::string& text) {
    SIZE size = {};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size.cx;
}

TEST(KeyListLayout, EveryFieldStartsAtItsColumn) {
    const std::vector<std::string> lines = {
        "ssh1\t1024\t41:9b:80:70:6d:c5:76:92:00:af:f9:5d:9b:6a:97:e5\tSHA256:"
        "3q7xfelLGpqq/rq9OVzYlD+udvacCkGEl4O1Au0w86g\tssh1-1024.key comment",
        "ecdsa-sha2-nistp521\t521\tff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff\tSHA256:"
        "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW\tW",
        "ssh-rsa\t16384\t00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff\tSHA256:"
        "jabYHBihUgAp4N4w7kutt/xu9b2lCMlcdpkdZtdPpeU\t" + std::string(300, 'L') + " with blanks",
        "ssh-ed25519\t256\t00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00\tSHA256:"
        "iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii\t",
    };
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    LOGFONTA spec = {};
    spec.lfHeight = -MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72);
    lstrcpyA(spec.lfFaceName, "MS Shell Dlg");
    HFONT font = CreateFontIndirectA(&spec);
    ASSERT_NE(font, nullptr);
    HGDIOBJ previous = SelectObject(dc, font);

    int widths[kKeyListColumns] = {};
    for (const std::string& line : lines) {
        const std::vector<std::string> fields = Fields(line);
        ASSERT_EQ(fields.size(), size_t(kKeyListColumns)) << line;
        for (int c = 0; c < kKeyListColumns; ++c) widths[c] = std::max(widths[c], TextWidth(dc, fields[c]));
    }
    SIZE letters = {};
    GetTextExtentPoint32A(dc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &letters);
    const int average = AverageCharWidth(letters.cx);
    const KeyListLayout layout = LayOutKeyList(widths, average);

    int stops[kKeyListColumns - 1];
    for (int c = 0; c + 1 < kKeyListColumns; ++c) {
        stops[c] = TabStopPixels(layout.tabStops[c], average);
        const int previousStart = c == 0 ? 0 : stops[c - 1];
        EXPECT_GE(stops[c], previousStart + widths[c] + kKeyListColumnGap * average) << "column " << c + 1;
        // Not more than the gap and the rounding of one stop.
        EXPECT_LE(stops[c], previousStart + widths[c] + kKeyListColumnGap * average + average) << "column " << c + 1;
    }
    EXPECT_EQ(layout.width, stops[kKeyListColumns - 2] + widths[kKeyListColumns - 1]);
    for (const std::string& line : lines) {
        // Up to the end of each field, the system's tab expansion gives the
        // field's stop plus its own width: no field pushed to a later stop.
        const std::vector<std::string> fields = Fields(line);
        std::string head;
        for (int c = 0; c < kKeyListColumns; ++c) {
            head += (c ? "\t" : "") + fields[c];
            const DWORD extent = GetTabbedTextExtentA(dc, head.c_str(), static_cast<int>(head.size()),
                                                      kKeyListColumns - 1, stops);
            EXPECT_EQ(int(LOWORD(extent)), (c ? stops[c - 1] : 0) + TextWidth(dc, fields[c]))
                << "field " << c << " of " << line.substr(0, 40);
        }
    }
    SelectObject(dc, previous);
    DeleteObject(font);
    DeleteDC(dc);
}

TEST(KeyListLayout, StopsAreQuartersOfTheAverageWidth) {
    EXPECT_EQ(AverageCharWidth(334), 6);  // (334 / 26 + 1) / 2
    EXPECT_EQ(AverageCharWidth(0), 1);
    EXPECT_EQ(TabStopPixels(35, 6), 53);  // 52.5, rounded as MulDiv does
    EXPECT_EQ(TabStopPixels(4, 5), 5);
    const int widths[kKeyListColumns] = {40, 24, 237, 333, 2685};
    const KeyListLayout layout = LayOutKeyList(widths, 6);
    // 40 + 12 = 52 px: 35 quarters (52.5 px) is the first stop not before it.
    EXPECT_EQ(layout.tabStops[0], 35);
    EXPECT_EQ(layout.width, TabStopPixels(layout.tabStops[3], 6) + 2685);
}

}  // namespace
