#include "ProcessTap.h"

struct ProcessTap::Impl
{
};

ProcessTap::ProcessTap (ZovVelomarProcessor& o) : owner (&o), impl (std::make_unique<Impl>()) {}

ProcessTap::~ProcessTap()
{
    stop();
}

bool ProcessTap::start (const juce::String&)
{
    if (running)
        return true;
    lastError = "app not running (or not registered with core audio yet - press play once).";
    return false;
}

void ProcessTap::stop()
{
    running = false;
}
