// A passphrase or password held by the front end: one heap block, wiped
// before it is released or replaced.
#ifndef KEYFERRY_TOOLS_SECRET_TEXT_H
#define KEYFERRY_TOOLS_SECRET_TEXT_H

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
