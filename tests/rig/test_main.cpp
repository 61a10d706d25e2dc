// Test programs run in a network namespace of their own: their sockets (and
// those of any daemon they start) see only their own loopback.
#include <cstdio>
#include <gtest/gtest.h>

#include "netns.h"

int main(int argc, char **argv)
{
    if (orvik_test_enter_private_netns() != 0) {
        fprintf(stderr, "cannot enter a private network namespace (tests run as root)\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
