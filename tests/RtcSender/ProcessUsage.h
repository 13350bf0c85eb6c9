/*
 * Takes a snapshot of this process's thread count, open descriptors and resident memory from
 * /proc/self: countEntries counts the names in a directory, and now() combines two such counts
 * with statm's resident page count.
 */
#pragma once

// What this process holds right now, read from /proc.

#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace rtctest
{
inline int countEntries (const char* directory)
{
    int count = 0;
    if (DIR* dir = ::opendir (directory))
    {
        while (const dirent* entry = ::readdir (dir))
            count += entry->d_name[0] != '.';
        ::closedir (dir);
    }
    return count;
}

struct ProcessUsage
{
    int threads = 0;
    int fds = 0;
    long rssKb = 0;

    static ProcessUsage now()
    {
        ProcessUsage usage;
        usage.threads = countEntries ("/proc/self/task");
        usage.fds = countEntries ("/proc/self/fd") - 1; // minus the directory being read
        std::ifstream statm ("/proc/self/statm");
        long size = 0, resident = 0;
        statm >> size >> resident;
        // statm gives pages; with 4096-byte pages the factor is 4, so 1000 resident pages become
        // 4000 kB.
        usage.rssKb = resident * (::sysconf (_SC_PAGESIZE) / 1024);
        return usage;
    }
};
} // namespace rtctest
