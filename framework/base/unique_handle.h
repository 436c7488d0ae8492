// UniqueHandle<Traits>: sole owner of one resource of a kind named by
// Traits (Type; Invalid(), the value held when empty; IsHandle(value),
// whether a value is a resource at all; Close(value), which gives it back).
// Move-only; closes what it holds when it goes out of scope or is reset.
// Portable: the Win32 handle kinds are in win_handle.h, other kinds beside
// the code that owns them.
#ifndef KEYFERRY_FRAMEWORK_BASE_UNIQUE_HANDLE_H
#define KEYFERRY_FRAMEWORK_BASE_UNIQUE_HANDLE_H

template <typename Traits>
class UniqueHandle {
public:
    using Type = typename Traits::Type;

    UniqueHandle() : m_value(Traits::Invalid()) {}
    explicit UniqueHandle(Type value) : m_value(value) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : m_value(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }

    bool IsValid() const { return Traits::IsHandle(m_value); }
    explicit operator bool() const { return IsValid(); }
    Type Get() const { return m_value; }

    // Closes the held handle (if any) and takes value.
    void Reset(Type value = Traits::Invalid()) {
        if (IsValid()) Traits::Close(m_value);
        m_value = value;
    }
    // Gives up ownership without closing.
    Type Release() {
        Type value = m_value;
        m_value = Traits::Invalid();
        return value;
    }

private:
    Type m_value;
};

#endif
