/*
 * Exercises string copying, searching, slicing, formatting and wiping, then the string array, and
 * last the replaceable message box. The message box test installs a recording hook that stores its
 * arguments in a shared global and supplies the answer, so no user is needed.
 */
#include "framework/base/cstring.h"
#include "framework/base/message_box.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CString, BasicsAndCopiesAreIndependent) {
    CString a("Keyferry");
    CString b = a;
    b += ".dll";
    EXPECT_STREQ(a, "Keyferry");
    EXPECT_STREQ(b, "Keyferry.dll");
    EXPECT_EQ(b.GetLength(), 12);
    CString n(nullptr);
    EXPECT_TRUE(n.IsEmpty());
    EXPECT_STREQ(n, "");
}

TEST(CString, SearchAndSlices) {
    CString path("C:\\Program Files\\KeePass\\Keyferry.dll");
    int slash = path.ReverseFind('\\');
    EXPECT_EQ(path.Mid(slash + 1), CString("Keyferry.dll"));
    EXPECT_EQ(path.Left(2), CString("C:"));
    EXPECT_EQ(path.Right(4), CString(".dll"));
    // Asking for more characters than there are yields the whole string; a start past the end, as
    // in Mid(1000) below, yields an empty one.
    EXPECT_EQ(path.Right(100), path);
    EXPECT_EQ(path.Find('Z'), -1);
    EXPECT_EQ(path.Mid(1000), CString(""));
    EXPECT_EQ(CString("id_RSA.PPK").Right(4).CompareNoCase(".ppk"), 0);
    // The comparison covers the full length, so a longer extension with the same beginning does
    // not match.
    EXPECT_NE(CString("a.ppkx").CompareNoCase("a.ppk"), 0);
}

TEST(CString, FormatAnyLength) {
    CString s;
    s.Format("%d keys, %s", 3, std::string(3000, 'y').c_str());
    // "3 keys, " is 8 characters, followed by the 3000 of the argument.
    EXPECT_EQ(s.GetLength(), 3000 + 8);
    EXPECT_EQ(s.Left(8), CString("3 keys, "));
}

TEST(CString, WipeEmpties) {
    CString s("secret passphrase");
    s.Wipe();
    EXPECT_TRUE(s.IsEmpty());
}

TEST(CStringArray, AddAndAccess) {
    CStringArray arr;
    EXPECT_EQ(arr.Add("one"), 0);
    EXPECT_EQ(arr.Add("two"), 1);
    EXPECT_EQ(arr.GetSize(), 2);
    EXPECT_STREQ(arr[1], "two");
    arr.RemoveAt(0);
    EXPECT_STREQ(arr[0], "two");
    arr.RemoveAll();
    EXPECT_TRUE(arr.IsEmpty());
}

struct Shown {
    std::string text, caption;
    unsigned type = 0;
};
Shown g_shown;
int RecordBox(void*, const char* text, const char* caption, unsigned type) {
    g_shown = {text, caption, type};
    return kIdNo;
}

TEST(MessageBoxSeam, HookSeesAndAnswers) {
    MessageBoxHook previous = SetMessageBoxHook(RecordBox);
    EXPECT_EQ(ShowMessageBox(nullptr, "text", "caption", kMbYesNo | kMbIconQuestion), kIdNo);
    // Put back before the checks, so later callers do not reach RecordBox.
    SetMessageBoxHook(previous);
    EXPECT_EQ(g_shown.text, "text");
    EXPECT_EQ(g_shown.caption, "caption");
    EXPECT_EQ(g_shown.type, kMbYesNo | kMbIconQuestion);
}

}  // namespace
