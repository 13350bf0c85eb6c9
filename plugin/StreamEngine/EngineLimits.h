#pragma once

#include <cstdint>

// The time limits of one session. Tests shorten them instead of waiting them out.
struct EngineLimits
{
    int liveStartTimeoutMs = 8000;
    int whipTimeoutMs = 8000;
    uint32_t gatheringWaitMs = 10000;
    uint32_t connectionWaitMs = 15000;
    int waitSliceMs = 150;
    int idleWaitMs = 5;
};
