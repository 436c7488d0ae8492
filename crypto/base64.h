// Base64 (RFC 4648 alphabet) decoding of one four-character group. The
// decoder keeps no state: how groups and lines make up a text is the
// caller's business.
#ifndef KEYFERRY_CRYPTO_BASE64_H
#define KEYFERRY_CRYPTO_BASE64_H

// Reads exactly 4 characters from in and writes up to 3 bytes to out.
// Returns the byte count: 3 for a group without '=', 2 for one ending in
// "=", 1 for one ending in "=="; 0 for an invalid group (a character
// outside the alphabet, including line ends, blanks and zero bytes; '=' in
// the first two positions; '=' in the third without one in the fourth), in
// which case nothing is written. A group with '=' is accepted wherever it
// occurs in a text.
int Base64DecodeQuad(const char* in, unsigned char* out);

#endif
