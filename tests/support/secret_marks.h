// Memcheck as a constant-time checker: bytes marked secret are "undefined"
// to memcheck, so any conditional jump or memory address computed from them
// is reported as an error (the ctgrind technique). Outside valgrind every
// call is a no-op and SecretDependenceErrors stays 0.
//
// Use: mark the secret inputs, run the operation, mark its outputs public
// again (a signature is meant to be released), and compare
// SecretDependenceErrors() before and after. Only valgrind's own error count
// is read; nothing here changes what the code under test does.
#ifndef KEYFERRY_TESTS_SUPPORT_SECRET_MARKS_H
#define KEYFERRY_TESTS_SUPPORT_SECRET_MARKS_H

#include <cstddef>

#include <valgrind/memcheck.h>

// Bytes [p, p + n) become secret: memcheck treats them as uninitialised.
inline void MarkSecret(const void* p, std::size_t n) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n); }

// Bytes [p, p + n) are released as public: memcheck treats them as defined.
inline void MarkPublic(const void* p, std::size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }

// True when the program runs under valgrind, so the marks mean something.
inline bool SecretMarksActive() { return RUNNING_ON_VALGRIND != 0; }

// False when a constant-time check would check nothing where it is due: in
// the memcheck tree (built with KEYFERRY_MEMCHECK_TREE, its CTest entries
// run under memcheck) a program run without valgrind. Every test that marks
// secrets asserts it first. Elsewhere the marks are no-ops and the tests
// check their results only.
#ifdef KEYFERRY_MEMCHECK_TREE
constexpr bool kMemcheckTree = true;
#else
constexpr bool kMemcheckTree = false;
#endif
inline bool SecretMarksWatched() { return !kMemcheckTree || SecretMarksActive(); }
#define KEYFERRY_NOT_WATCHED "in the memcheck tree but not under valgrind: the secret marks would check nothing"

// Errors memcheck has reported so far in this process (0 outside valgrind).
inline unsigned long SecretDependenceErrors() { return static_cast<unsigned long>(VALGRIND_COUNT_ERRORS); }

#endif
