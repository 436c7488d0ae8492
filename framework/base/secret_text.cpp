#include "framework/base/secret_text.h"

#include <cstring>

#include "framework/base/memory.h"

void CSecretText::Adopt(char* block, int length) {
    Clear();
    m_data = block;
    m_length = length;
    m_capacity = length + 1;
}

bool CSecretText::Assign(const char* text) {
    Clear();
    if (!text) return true;
    const size_t length = std::strlen(text);
    if (length >= 0x7fffffffu) return false;
    m_capacity = static_cast<int>(length) + 1;
    m_data = AllocArrayOf<char>(static_cast<uint32_t>(m_capacity));
    std::memcpy(m_data, text, length + 1);
    m_length = static_cast<int>(length);
    return true;
}

bool CSecretText::Append(char c) {
    if (!m_data) {
        m_capacity = kMaxTyped + 1;
        m_data = AllocArrayOf<char>(uint32_t(m_capacity));
        m_data[0] = 0;
        m_length = 0;
    }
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
