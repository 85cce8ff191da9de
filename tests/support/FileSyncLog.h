// Records every fsync, fdatasync and sync_file_range call of the test program, with the file's
// path and size at the time (for a folder, the names in it), through definitions of the libc entry
// points that take the place of libc's own in every program linked with this unit (they then make
// the system call themselves). For tests that the downloader pushes an installer to the disk
// before it calls it verified, and that a new name is flushed with its folder.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct FileSyncCall
{
    std::string call;  // "fsync", "fdatasync" or "sync_file_range"
    std::string path;  // the descriptor's file
    int64_t size = -1; // the file's size when called
    std::set<std::string> entries; // for a folder: the names in it when called
    int64_t offset = 0; // sync_file_range only
    int64_t length = 0; // sync_file_range only
};

// Every call made so far on the file at `path`, in order.
std::vector<FileSyncCall> FileSyncCalls(const std::string& path);
void ClearFileSyncCalls();
