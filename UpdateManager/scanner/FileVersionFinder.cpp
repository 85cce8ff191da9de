/*
 * Looks up a version in the file at one fixed path and logs each version it finds.
 */
#include "UpdateManager/scanner/FileVersionFinder.h"

#include "UpdateManager/scanner/ExpandPathPlaceholders.h"
#include "common/CLog.h"

namespace Kelvora {
namespace UpdateManager {

// The tag is expanded once here; every FindVersion call uses the stored path.
FileVersionFinder::FileVersionFinder(const std::string& text) : path(ExpandPathPlaceholders(text)) {}

bool FileVersionFinder::FindVersion(std::string& version, bool& found) const
{
    if (!ReadVersionOfFile(path, version, found))
        return false;
    Logger()->Debug("update_manager", "FileVersion: Found version ", version, " for item ",
                    path.string());
    return true;
}

} // namespace UpdateManager
} // namespace Kelvora
