#include "plugin/key_list_layout.h"

int AverageCharWidth(int lettersWidth) {
    const int width = (lettersWidth / 26 + 1) / 2;
    return width > 0 ? width : 1;
}

int TabStopPixels(int quarters, int averageCharWidth) {
    // MulDiv's rounding to nearest, in plain integers (no overflow for
    // dialog sizes).
    return (quarters * averageCharWidth + 2) / 4;
}

KeyListLayout LayOutKeyList(const int widths[kKeyListColumns], int averageCharWidth) {
    if (averageCharWidth < 1) averageCharWidth = 1;
    KeyListLayout layout{};
    int start = 0;  // pixels
    for (int column = 0; column + 1 < kKeyListColumns; ++column) {
        const int wanted = start + widths[column] + kKeyListColumnGap * averageCharWidth;
        // The smallest stop whose pixel position is not before wanted.
        int quarters = (wanted * 4) / averageCharWidth;
        while (TabStopPixels(quarters, averageCharWidth) < wanted) ++quarters;
        layout.tabStops[column] = quarters;
        start = TabStopPixels(quarters, averageCharWidth);
    }
    layout.width = start + widths[kKeyListColumns - 1];
    return layout;
}
