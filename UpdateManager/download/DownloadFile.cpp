#include "UpdateManager/download/DownloadFile.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>

namespace Kelvora {
namespace UpdateManager {

DownloadFile::DownloadFile(const boost::filesystem::path& file) : path(file) {}

void DownloadFile::Restart()
{
    if (file.IsOpen())
        file.Close();
    boost::filesystem::remove(path);
    writebackFrom = 0;
}

bool DownloadFile::Write(const char* data, int64_t count)
{
    if (!file.IsOpen()) {
        if (!file.Open(path.string(), true, false)) {
            openFailed = true;
            return false;
        }
        // What the file held before is an earlier run's: it is flushed at the end with the rest.
        writebackFrom = file.Size();
    }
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
    if (!file.IsOpen() && !file.Open(path.string(), false, false))
        return errno == ENOENT;
    return file.FlushData();
}

bool DownloadFile::Close()
{
    return !file.IsOpen() || file.Close();
}

} // namespace UpdateManager
} // namespace Kelvora
