// Replaces a file as a whole (a new file written beside it, then MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows; a rename here, then SyncFolderOf
// for the folder's flush). Used for the ".confirm" record, which must never be half written nor written
// through whatever holds its name, and, for the folder's flush, by whatever renames the installer.
#pragma once

#include <string>

namespace Platform {

// Writes `content` to a new file in the folder of `path` (named ".new-" and six random
// characters, made with O_EXCL, so it fits wherever the name of `path` fits), flushes it to the
// disk and renames it over `path`. Whatever has that name (a file, a FIFO, a symbolic link) is
// replaced as a name: it is never opened, followed or written to; a folder there is not replaced.
// True when `path` then names the new file (which SyncFolderOf makes survive a crash). False,
// with errno set and the new file removed, otherwise. Never throws.
bool ReplaceFileWith(const std::string& path, const std::string& content);

// Flushes the folder that holds `path` (the current folder for a bare name) to the disk, so that
// the names made, renamed or removed in it survive a crash, as the files' own flushes do not
// ensure. False, with errno set, when it cannot be opened (a folder that may be written but not
// read) or flushed (some file systems refuse it). Never throws.
bool SyncFolderOf(const std::string& path);

} // namespace Platform
