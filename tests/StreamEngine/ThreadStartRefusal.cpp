#include "ThreadStartRefusal.h"

#include <cerrno>

#include <dlfcn.h>
#include <pthread.h>

namespace enginetest
{
namespace
{
    thread_local bool refusing = false;
}

ThreadStartRefusal::ThreadStartRefusal()
{
    refusing = true;
}

ThreadStartRefusal::~ThreadStartRefusal()
{
    refusing = false;
}
} // namespace enginetest

// The program's own definition comes first; the system's (or a sanitizer's in front of it) is the
// next in line.
extern "C" int pthread_create (pthread_t* thread, const pthread_attr_t* attr, void* (*start) (void*),
                               void* arg) noexcept
{
    if (enginetest::refusing)
        return EAGAIN;

    using Create = int (*) (pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create> (dlsym (RTLD_NEXT, "pthread_create"));
    return real (thread, attr, start, arg);
}
