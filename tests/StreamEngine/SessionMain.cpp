// The session tests connect media, which gathers on every interface: they only ever run inside a
// network namespace of their own.
#include "SessionRig.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    enginetest::enterTestNamespace (argc, argv);
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
