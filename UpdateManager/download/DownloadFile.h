// The installer file as one download job writes it: a new one created when the first body byte is
// to be written, a resumed one opened when the job starts (its held part is digested through it),
// appended to or started afresh, its writeback to the disk started every few MiB while the download
// goes on, so that the flush before "verified" stays short. Owned by one download job (the
// download worker).
#pragma once

#include "platform/AppendFile.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>

namespace Kelvora {
namespace UpdateManager {

class DownloadFile
{
public:
    // How many bytes are written between two starts of writeback.
    static constexpr int64_t writebackStep = 8 * 1024 * 1024;

    // Touches nothing yet. With `heldBytes` 0 the first Write creates `file`, which the job has
    // removed: whatever has appeared at its name since is not written. Otherwise the body is
    // appended to the `heldBytes` the file holds (OpenHeld), and a file of another size is not
    // written. Either way only a regular file with no other name is written, never through a
    // symbolic link.
    DownloadFile(const boost::filesystem::path& file, int64_t heldBytes);

    // Opens the file a resumed download holds, before anything is requested, so that the held
    // part is read (HeldPart) from the very file the body is appended to. False (OpenFailed) when
    // it cannot be opened or holds another size than `heldBytes`.
    bool OpenHeld();
    // A descriptor of its own for reading the open file; not open when no file is open.
    Platform::FileDescriptor HeldPart() const { return file.Reader(); }
    // True when nothing was opened, or the file's name still names the file written: false once
    // another file was renamed over it.
    bool IsAtItsName() const;

    // The body starts again at byte 0: the file is removed now, and the next Write creates it.
    // Throws boost::filesystem::filesystem_error when it cannot be removed.
    void Restart();
    // Appends `count` bytes, opening the file first when this is the first write. False, logging
    // nothing, when the file cannot be opened (OpenFailed) or written.
    bool Write(const char* data, int64_t count);
    // True once a Write or Flush found that the file could not be opened.
    bool OpenFailed() const { return openFailed; }
    // Returns once what the file holds is on the disk; a resumed file no Write opened is opened for
    // it (an earlier run's bytes), and nothing is done for a new one that was never made. False
    // when the file cannot be opened (OpenFailed) or the disk or the system reports a failure.
    bool Flush();
    // Closes the file when open. False when the close reports a failed write.
    bool Close();

private:
    // Opens the file as heldBytes says; false (OpenFailed) when it cannot be, or holds another size.
    bool Open();

    const boost::filesystem::path path;
    Platform::AppendFile file;
    int64_t heldBytes;         // what the file holds before the first Write; 0: it is to be created
    int64_t writebackFrom = 0; // where the next writeback starts; bytes before it were handed over
    bool openFailed = false;
};

} // namespace UpdateManager
} // namespace Kelvora
