// Base64 (RFC 4648 alphabet) of one four-character group, both ways. No
// state is kept: how groups and lines make up a text is the caller's
// business.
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

// Reads count bytes from in (1 to 3) and writes exactly 4 characters to
// out: count + 1 of the alphabet, then '=' up to 4. Any other count writes
// nothing. Callers that want no padding (SHA256 fingerprints) keep the
// first count + 1.
void Base64EncodeGroup(const unsigned char* in, int count, char* out);

#endif
