// The columns of the key list dialog. Each line of the key list text holds
// five tab-separated fields: type, bit count, MD5 fingerprint, SHA-256
// fingerprint, comment (what follows the fourth tab; a certificate's
// validity and facts before its comment). The list box places
// them at tab stops counted in quarters of its font's average character
// width; these are chosen from the widest text of each column, so that no
// field runs into the next and every column starts at the same place.
#ifndef KEYFERRY_PLUGIN_KEY_LIST_LAYOUT_H
#define KEYFERRY_PLUGIN_KEY_LIST_LAYOUT_H

constexpr int kKeyListColumns = 5;
// The room between one column's widest text and the next column, in
// average characters.
constexpr int kKeyListColumnGap = 2;

struct KeyListLayout {
    // Where columns 1 to 4 start, in quarters of the average character
    // width (LB_SETTABSTOPS).
    int tabStops[kKeyListColumns - 1];
    // Pixels from the left edge to the end of the widest comment.
    int width;
};

// The average character width as the list box and the dialog units take it
// from a font: the width of the 52 letters "A".."Z", "a".."z" in pixels,
// halved per letter pair and rounded, (lettersWidth / 26 + 1) / 2; at least 1.
int AverageCharWidth(int lettersWidth);

// The pixel position of a tab stop, as the list box converts it.
int TabStopPixels(int quarters, int averageCharWidth);

// widths[c]: the widest text of column c in pixels (0 for an empty
// column); averageCharWidth: the list box font's, at least 1. Each column
// starts at least kKeyListColumnGap average characters after the widest
// text of the one before it.
KeyListLayout LayOutKeyList(const int widths[kKeyListColumns], int averageCharWidth);

#endif
