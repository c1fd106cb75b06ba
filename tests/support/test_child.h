#pragma once

// One test of the running test program in a child process of its own, for
// what a test cannot do to its own process: a limit on threads, a kill.
//
//   TEST(UnderThreadLimit, ChildPart) {
//     if (std::getenv("MY_MARKER") == nullptr) GTEST_SKIP() << "run by UnderThreadLimit.Works";
//     ASSERT_TRUE(corvala::testing::thread_limit_bites()) << "the thread limit does not bite";
//     ...
//   }
//   TEST(UnderThreadLimit, Works) {
//     const pid_t child = corvala::testing::start_test_child("UnderThreadLimit.ChildPart", "MY_MARKER", true);
//     ...
//   }

#include <sys/types.h>

namespace corvala::testing {

// Runs the test `filter` of this program in a child process, with `marker`
// set to 1 in its environment. `limited`: as an unprivileged user (the limit
// does not bind root) allowed no process or thread beyond those it has.
// `hold` (if not -1) becomes the child's descriptor 3. The child's pid, or -1
// when the fork failed.
pid_t start_test_child(const char* filter, const char* marker, bool limited, int hold = -1);

// Waits for the child to end; its wait status.
int wait_for_child(pid_t child);

// True when this process can start no thread: a child started `limited`
// checks that the limit binds it before it tests anything under it.
bool thread_limit_bites();

}  // namespace corvala::testing
