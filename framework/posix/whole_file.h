// Reading a key file, a passphrase file or a socket file whole, without
// stdio buffers.
#ifndef KEYFERRY_FRAMEWORK_POSIX_WHOLE_FILE_H
#define KEYFERRY_FRAMEWORK_POSIX_WHOLE_FILE_H

// Key files and passphrases are small; anything bigger is not one of ours.
constexpr long kMaxWholeFileBytes = 16L * 1024 * 1024;

// Reads the regular file at path into a new block (FreeMemory; wipe it first
// when it holds a secret) with a zero byte after the content, its length in
// *length. Null with errno set on failure: EISDIR for a directory, EINVAL
// for any other file that is not regular (a FIFO, a device, a socket: the
// open does not wait for a writer, and nothing is read from them), EFBIG
// above maxBytes (0 < maxBytes <= kMaxWholeFileBytes; then nothing is read
// at all, so the memory used follows maxBytes, not the file). Straight
// read(2) calls into the block, so no other copy is left behind.
unsigned char* ReadWholeFile(const char* path, int* length, long maxBytes = kMaxWholeFileBytes);

// The reason for ReadWholeFile's errno, for a message: "not a regular
// file" for EINVAL, strerror's text for the others.
const char* WholeFileErrorText(int error);

#endif
