// The scoped SIGPIPE hold and the taking of a pending signal, on the calling
// thread's own mask.
#include "common/base/sigpipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace tolmar {
namespace {

bool pipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

bool pipeBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

TEST(ConsumePendingSignal, TakesThePendingSignalAndReturnsAtOnceWithoutOne) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeOnly, &old), 0);
  consumePendingSignal(SIGPIPE);  // nothing pending: must not wait
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  EXPECT_TRUE(pipePending());
  consumePendingSignal(SIGPIPE);
  EXPECT_FALSE(pipePending());
  // Had it stayed pending, unblocking would end the test program here.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A write to a pipe whose reader is gone fails with EPIPE inside the scope,
// and the signal it raised is gone when the scope has restored the mask.
TEST(SigpipeBlocked, AWriteToAClosedReaderFailsAndTheSignalIsTaken) {
  ASSERT_FALSE(pipeBlocked());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  {
    sigpipeBlocked guard;
    EXPECT_TRUE(pipeBlocked());
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(pipePending());
  }
  EXPECT_FALSE(pipeBlocked());  // had the signal stayed, the program would have ended here
  ::close(fds[1]);
}

// One already pending when the scope began is not the scope's to take.
TEST(SigpipeBlocked, LeavesASignalPendingBeforeItAndTheMaskAsItWas) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeOnly, &old), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  { sigpipeBlocked guard; }
  EXPECT_TRUE(pipePending());
  EXPECT_TRUE(pipeBlocked());
  consumePendingSignal(SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace tolmar
