// A passphrase or password held for a moment (typed, read from a program or
// a file, copied out of a database entry): one block of the memory helpers,
// wiped before it is released or replaced. Shared by keyferry-agent and the
// plug-in; it sits beside WipeMemory and the allocation helpers it uses.
#ifndef KEYFERRY_FRAMEWORK_BASE_SECRET_TEXT_H
#define KEYFERRY_FRAMEWORK_BASE_SECRET_TEXT_H

class CSecretText {
public:
    // Longest text Append builds (typed or read from a program's output).
    static constexpr int kMaxTyped = 1023;

    CSecretText() = default;
    ~CSecretText() { Clear(); }
    CSecretText(const CSecretText&) = delete;
    CSecretText& operator=(const CSecretText&) = delete;

    // Takes over a zero-terminated block from AllocArray of length + 1 bytes.
    void Adopt(char* block, int length);
    // Replaces the text with a copy of the zero-terminated text (null: the
    // empty text). False, and the text left empty, for a text of 2^31 - 1
    // or more characters.
    bool Assign(const char* text);
    // Adds one character; false (and nothing added) once kMaxTyped are held.
    bool Append(char c);
    // Drops one trailing LF, then one trailing CR.
    void DropLineEnd();
    // Wipes and releases the text; it is empty afterwards.
    void Clear();

    const char* Text() const { return m_data ? m_data : ""; }
    int Length() const { return m_length; }
    bool IsEmpty() const { return m_length == 0; }

private:
    char* m_data = nullptr;
    int m_length = 0;
    int m_capacity = 0;  // bytes of m_data, the terminating zero included
};

#endif
