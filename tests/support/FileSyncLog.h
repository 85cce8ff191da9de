// Records every fdatasync and sync_file_range call of the test program, with the file's path and
// size at the time, through definitions of the two libc entry points that take the place of libc's
// own in every program linked with this unit (they then make the system call themselves). For
// tests that the downloader pushes an installer to the disk before it calls it verified.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FileSyncCall
{
    std::string call;  // "fdatasync" or "sync_file_range"
    std::string path;  // the descriptor's file
    int64_t size = -1; // the file's size when called
    int64_t offset = 0; // sync_file_range only
    int64_t length = 0; // sync_file_range only
};

// Every call made so far on the file at `path`, in order.
std::vector<FileSyncCall> FileSyncCalls(const std::string& path);
void ClearFileSyncCalls();
