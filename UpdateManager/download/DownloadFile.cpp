#include "UpdateManager/download/DownloadFile.h"

#include <boost/filesystem/operations.hpp>

namespace Kelvora {
namespace UpdateManager {

DownloadFile::DownloadFile(const boost::filesystem::path& file, int64_t heldBytes) : path(file), heldBytes(heldBytes) {}

void DownloadFile::Restart()
{
    if (file.IsOpen())
        file.Close();
    boost::filesystem::remove(path);
    heldBytes = 0;
    writebackFrom = 0;
}

bool DownloadFile::Open()
{
    const Platform::AppendFile::Mode mode =
        heldBytes > 0 ? Platform::AppendFile::Mode::Existing : Platform::AppendFile::Mode::CreateNew;
    if (file.Open(path.string(), mode)) {
        // A file of another size than the one the job found is no longer the one it resumes.
        if (file.Size() == heldBytes) {
            // What the file held before is an earlier run's: it is flushed at the end with the rest.
            writebackFrom = file.Size();
            return true;
        }
        file.Close();
    }
    openFailed = true;
    return false;
}

bool DownloadFile::OpenHeld()
{
    return file.IsOpen() || Open();
}

bool DownloadFile::IsAtItsName() const
{
    return !file.IsOpen() || file.IsNamedBy(path.string());
}

bool DownloadFile::Write(const char* data, int64_t count)
{
    if (!file.IsOpen() && !Open())
        return false;
    if (!file.Write(data, static_cast<size_t>(count)))
        return false;
    // Started now rather than all at the end, so that the final flush finds little left to write.
    // A failure here is no failure of the download: the flush reports what matters.
    if (file.Size() - writebackFrom >= writebackStep) {
        file.StartWriteback(writebackFrom, file.Size() - writebackFrom);
        writebackFrom = file.Size();
    }
    return true;
}

bool DownloadFile::Flush()
{
    // Nothing written: a new file was never made, and a resumed one holds an earlier run's bytes.
    if (!file.IsOpen() && (heldBytes == 0 || !Open()))
        return heldBytes == 0;
    return file.FlushData();
}

bool DownloadFile::Close()
{
    return !file.IsOpen() || file.Close();
}

} // namespace UpdateManager
} // namespace Kelvora
