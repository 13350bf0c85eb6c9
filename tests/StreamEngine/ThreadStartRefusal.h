#pragma once

namespace enginetest
{
// Stands in front of the system's thread creation in the program that links ThreadStartRefusal.cpp:
// while one of these lives, every thread that the thread which made it tries to start fails to
// start, as when the system has no threads left to give. Every other thread starts as ever.
class ThreadStartRefusal
{
public:
    ThreadStartRefusal();
    ~ThreadStartRefusal();

    ThreadStartRefusal (const ThreadStartRefusal&) = delete;
    ThreadStartRefusal& operator= (const ThreadStartRefusal&) = delete;
};
} // namespace enginetest
