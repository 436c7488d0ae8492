/*
 * Checks who closes a descriptor, and when, as an owner goes out of scope, is reset, releases or
 * is moved from. Each test opens a pipe and asks the system whether its ends are still open,
 * rather than relying on the owner's own state.
 */
#include "framework/posix/unique_fd.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

namespace {

// F_GETFD changes nothing and fails on a closed descriptor. The answer holds only while nothing
// else has reopened the same number.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Both ends of a new pipe.
void MakePipe(int ends[2]) { ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0); }

TEST(UniqueFd, ClosesWhatItHoldsOnceAtTheEndOfItsScope) {
    int ends[2];
    MakePipe(ends);
    {
        UniqueFd owner(ends[0]);
        EXPECT_TRUE(owner.IsValid());
        EXPECT_EQ(owner.Get(), ends[0]);
        EXPECT_TRUE(IsOpen(ends[0]));
    }
    EXPECT_FALSE(IsOpen(ends[0]));
    // The write end now finds no reader: the read end was closed, not leaked.
    char byte = 1;
    // By default SIGPIPE would end the test process before write could return EPIPE.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(ends[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(ends[1]);
}

TEST(UniqueFd, ResetClosesTheOldOneAndTakesTheNew) {
    int ends[2];
    MakePipe(ends);
    UniqueFd owner(ends[0]);
    owner.Reset(ends[1]);
    EXPECT_FALSE(IsOpen(ends[0]));
    EXPECT_TRUE(IsOpen(ends[1]));
    owner.Reset();
    EXPECT_FALSE(owner.IsValid());
    EXPECT_EQ(owner.Get(), -1);
    EXPECT_FALSE(IsOpen(ends[1]));
    owner.Reset();  // empty: nothing more is closed
    EXPECT_FALSE(owner);
}

TEST(UniqueFd, ReleaseGivesTheDescriptorUpWithoutClosingIt) {
    int ends[2];
    MakePipe(ends);
    int released;
    {
        UniqueFd owner(ends[0]);
        released = owner.Release();
        EXPECT_FALSE(owner.IsValid());
    }
    EXPECT_EQ(released, ends[0]);
    EXPECT_TRUE(IsOpen(ends[0]));
    // After Release nobody else closes this end, so the test must.
    close(ends[0]);
    close(ends[1]);
}

TEST(UniqueFd, MoveHandsOwnershipOverAndClosesOnlyOnce) {
    int ends[2];
    MakePipe(ends);
    UniqueFd first(ends[0]);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.IsValid());
    EXPECT_EQ(second.Get(), ends[0]);
    UniqueFd third(ends[1]);
    // Three things must happen here: the write end is closed, the read end passes to third, and
    // second is left empty so that its destructor closes nothing.
    third = std::move(second);  // closes the write end third held
    EXPECT_FALSE(second.IsValid());
    EXPECT_FALSE(IsOpen(ends[1]));
    EXPECT_EQ(third.Get(), ends[0]);
    EXPECT_TRUE(IsOpen(ends[0]));
    third.Reset();
    EXPECT_FALSE(IsOpen(ends[0]));
}

}  // namespace
