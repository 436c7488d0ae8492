// BignumOwner: sole owner of one Bignum, released (and so wiped) with
// BignumRelease when the owner goes out of scope or is reset. Lets a
// function hold its temporaries without a release on every path; functions
// at the module boundaries still take and return plain Bignum, handing a
// result out with Release().
#ifndef KEYFERRY_PUBKEY_BIGNUM_OWNER_H
#define KEYFERRY_PUBKEY_BIGNUM_OWNER_H

#include "bignum.h"

class BignumOwner {
public:
    BignumOwner() : m_value(nullptr) {}
    // Takes ownership of value (null: owns nothing).
    explicit BignumOwner(Bignum value) : m_value(value) {}
    ~BignumOwner() { Reset(); }
    BignumOwner(const BignumOwner&) = delete;
    BignumOwner& operator=(const BignumOwner&) = delete;
    BignumOwner(BignumOwner&& other) noexcept : m_value(other.Release()) {}
    BignumOwner& operator=(BignumOwner&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }

    explicit operator bool() const { return m_value != nullptr; }
    // The held number (null if none); it stays owned here.
    Bignum Get() const { return m_value; }

    // Releases the held number (if any) and takes value.
    void Reset(Bignum value = nullptr) {
        if (m_value != nullptr) BignumRelease(m_value);
        m_value = value;
    }
    // Gives up ownership without releasing.
    Bignum Release() {
        Bignum value = m_value;
        m_value = nullptr;
        return value;
    }

private:
    Bignum m_value;
};

#endif
