#pragma once

#include <string>

// Catches real-time violations in a test process. Linking tests/support/RealtimeGuard.cpp replaces
// the process's allocator entry points (malloc and friends, operator new/delete), its lock entry
// points (pthread mutexes, rwlocks, spin locks, condition waits, semaphores) and syslog. Calls made
// on a thread while it holds a Scope are counted; everything is forwarded to the real functions.
// Not for sanitizer builds: those replace the same functions themselves.
namespace rtguard
{
struct Counts
{
    long allocations = 0;       // malloc, calloc, realloc, memalign family, operator new
    long frees = 0;             // free, operator delete (null pointers are not counted)
    long locks = 0;             // mutex, rwlock and spin locks, condition waits, semaphore waits
    long logs = 0;              // syslog calls
    const char* first = "none"; // name of the first counted function

    bool clean() const { return allocations == 0 && frees == 0 && locks == 0 && logs == 0; }
};

// Arms the calling thread for its lifetime. Scopes do not nest.
class Scope
{
public:
    Scope();
    ~Scope();
    Scope (const Scope&) = delete;
    Scope& operator= (const Scope&) = delete;

    // What the calling thread did since the scope began. Call it on the scope's own thread.
    Counts counts() const;
};

// The last line written through syslog by any thread, with the identity given to openlog.
struct SyslogLine
{
    std::string ident;
    int priority = -1;
    std::string text;
};
SyslogLine lastSyslogLine();
} // namespace rtguard
