// Agent wire messages and replies for the tests, written independently of
// the code under test: big-endian uint32, strings, mpints, framed messages
// and the two status replies.
#ifndef KEYFERRY_TESTS_SUPPORT_WIRE_BYTES_H
#define KEYFERRY_TESTS_SUPPORT_WIRE_BYTES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

Bytes U32(uint32_t v);
// uint32 length, then the bytes.
Bytes Str(const Bytes& bytes);
Bytes Str(const std::string& text);
// An SSH-2 mpint of a big-endian magnitude: leading zeros dropped, a zero
// byte put in front when the top bit is set; zero is the empty string.
Bytes Mpint(const Bytes& magnitude);
Bytes Cat(std::initializer_list<Bytes> parts);
// uint32 L, type, body: one agent message.
Bytes Frame(unsigned char type, const Bytes& body);

// The agent's failure and success replies.
extern const Bytes kFailure;
extern const Bytes kSuccess;

#endif
