// Replaces a file as a whole (a new file written beside it, then MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows; rename and a flush of the folder
// here). Used for the ".confirm" record, which must never be half written nor written through
// whatever holds its name, and, for the folder's flush, by whatever renames the installer.
#pragma once

#include <string>

namespace Platform {

// Writes `content` to a new file in the folder of `path` (named ".new-" and six random
// characters, made with O_EXCL, so it fits wherever the name of `path` fits), flushes it to the
// disk, renames it over `path` and flushes the folder (SyncFolderOf), so that a crash leaves
// either the old file or the new one at the name, never none. Whatever has that name (a file, a
// FIFO, a symbolic link) is replaced as a name: it is never opened, followed or written to; a
// folder there is not replaced. True when `path` then names the new file, on the disk. False,
// with errno set, otherwise: the new file removed, or, when only the folder's flush failed, at
// its name. Never throws.
bool ReplaceFileWith(const std::string& path, const std::string& content);

// Flushes the folder that holds `path` (the current folder for a bare name) to the disk, so that
// the names made, renamed or removed in it survive a crash, as the files' own flushes do not
// ensure. False, with errno set, when it cannot be opened or flushed. Never throws.
bool SyncFolderOf(const std::string& path);

} // namespace Platform
