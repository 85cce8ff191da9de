/*
 * Answers the set's question by asking its finders in the order they were added, stopping at the
 * first that reads a version, and recording across all of them whether any found its item.
 */
#include "UpdateManager/scanner/VersionFinderSet.h"

#include "common/CLog.h"

namespace Kelvora {
namespace UpdateManager {

void VersionFinderSet::Add(std::unique_ptr<VersionFinder> finder)
{
    finders.push_back(std::move(finder));
}

size_t VersionFinderSet::GetCount() const
{
    return finders.size();
}

bool VersionFinderSet::FindVersion(std::string& version, bool& found) const
{
    found = false;
    // Preset so that it stands as the result when a finder that leaves `version` untouched on
    // failure found its item.
    version = unknownVersion;
    for (const std::unique_ptr<VersionFinder>& finder : finders) {
        bool finderFound = false;
        const bool read = finder->FindVersion(version, finderFound);
        if (finderFound)
            found = true;
        if (read)
            return true;
    }
    if (!found)
        version = notInstalledVersion;
    Logger()->Debug("update_manager", "VersionFinderSet: Didn't find any version number.");
    return false;
}

} // namespace UpdateManager
} // namespace Kelvora
