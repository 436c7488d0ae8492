// CSecretText: the text it holds, its limits, and that its block is wiped
// before the memory helpers take it back.
#include "framework/base/secret_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framework/base/memory.h"

namespace {

// Size of the latest block allocated, not of a particular one: CheckFreed judges a block correctly
// only if no allocation of another size came in between.
size_t g_blockBytes = 0;
bool g_freedBlockWasZero = false;
int g_frees = 0;

void RecordAlloc(void*, size_t bytes) { g_blockBytes = bytes; }
// Runs while the block is still readable. The flag starts true and one nonzero byte turns it false
// for good, so it describes the last freed block alone.
void CheckFreed(void* block) {
    ++g_frees;
    const unsigned char* bytes = static_cast<const unsigned char*>(block);
    g_freedBlockWasZero = true;
    for (size_t i = 0; i < g_blockBytes; ++i) g_freedBlockWasZero = g_freedBlockWasZero && bytes[i] == 0;
}
const MemoryObserver kWipeChecker = {RecordAlloc, CheckFreed};

// Installs the observer for one scope and resets the results first, so counts from an earlier test
// do not carry over.
class ObservedMemory {
public:
    ObservedMemory() {
        g_frees = 0;
        g_freedBlockWasZero = false;
        SetMemoryObserver(&kWipeChecker);
    }
    ~ObservedMemory() { SetMemoryObserver(nullptr); }
};

TEST(CSecretText, AssignCopiesTheTextAndNullIsEmpty) {
    CSecretText text;
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_STREQ(text.Text(), "");
    const struct {
        const char* input;
        const char* held;
    } cases[] = {{"correct horse", "correct horse"}, {"", ""}, {nullptr, ""}, {"x", "x"}};
    // One object takes all the inputs in turn, so each pass also replaces what the previous one
    // left, including text after null.
    for (const auto& c : cases) {
        EXPECT_TRUE(text.Assign(c.input));
        EXPECT_STREQ(text.Text(), c.held);
        EXPECT_EQ(text.Length(), static_cast<int>(std::strlen(c.held)));
    }
}

TEST(CSecretText, AppendStopsAtTheLimitAndDropLineEndTakesOneOfEach) {
    CSecretText text;
    for (int i = 0; i < CSecretText::kMaxTyped; ++i) ASSERT_TRUE(text.Append('a'));
    EXPECT_FALSE(text.Append('b'));
    EXPECT_EQ(text.Length(), CSecretText::kMaxTyped);
    EXPECT_EQ(std::string(text.Text()), std::string(CSecretText::kMaxTyped, 'a'));

    CSecretText line;
    // The first drop takes only the final "\n", as no "\r" stands before it; the second takes
    // "\r\n" together.
    for (char c : std::string("pw\r\n\n")) line.Append(c);
    line.DropLineEnd();
    EXPECT_STREQ(line.Text(), "pw\r\n");
    line.DropLineEnd();
    EXPECT_STREQ(line.Text(), "pw");
}

// Each way a held text goes (Clear, a replacing Assign, the end of its
// scope) wipes the whole block first.
TEST(CSecretText, WipesTheBlockBeforeReleasingIt) {
    // Declared outside the inner scope so that the observer is still installed when the text's
    // destructor releases its block.
    ObservedMemory observed;
    {
        CSecretText text;
        text.Assign("first secret");
        text.Clear();
        EXPECT_EQ(g_frees, 1);
        EXPECT_TRUE(g_freedBlockWasZero);
        EXPECT_TRUE(text.IsEmpty());

        text.Assign("second secret");
        // Cleared by hand so that the result of the earlier Clear cannot pass for that of this
        // replacement.
        g_freedBlockWasZero = false;
        text.Assign("third");
        EXPECT_EQ(g_frees, 2);
        EXPECT_TRUE(g_freedBlockWasZero);
        g_freedBlockWasZero = false;
    }
    // One release each from Clear, the replacing Assign and the destructor.
    EXPECT_EQ(g_frees, 3);
    EXPECT_TRUE(g_freedBlockWasZero);
}

}  // namespace
