/*
 * Keeps a secret in one heap block: Append builds it up in place, Adopt takes over a finished one,
 * and Clear wipes the full capacity before freeing.
 */
#include "secret_text.h"

#include "memory.h"

void CSecretText::Adopt(char* block, int length) {
    Clear();
    m_data = block;
    m_length = length;
    m_capacity = length + 1;
}

bool CSecretText::Append(char c) {
    if (!m_data) {
        m_capacity = kMaxTyped + 1;
        m_data = AllocArrayOf<char>(uint32_t(m_capacity));
        m_data[0] = 0;
        m_length = 0;
    }
    // An adopted block has no spare room: length 5 gives capacity 6, so 5 + 1 >= 6 refuses the
    // first character.
    if (m_length >= kMaxTyped || m_length + 1 >= m_capacity) return false;
    m_data[m_length++] = c;
    m_data[m_length] = 0;
    return true;
}

void CSecretText::DropLineEnd() {
    if (m_length > 0 && m_data[m_length - 1] == '\n') m_data[--m_length] = 0;
    if (m_length > 0 && m_data[m_length - 1] == '\r') m_data[--m_length] = 0;
}

void CSecretText::Clear() {
    if (m_data) {
        WipeMemory(m_data, size_t(m_capacity));
        FreeMemory(m_data);
    }
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
}
