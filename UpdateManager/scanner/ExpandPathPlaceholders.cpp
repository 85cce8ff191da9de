/*
 * Expands a leading folder tag through the platform's known-folder lookup.
 */
#include "UpdateManager/scanner/ExpandPathPlaceholders.h"

#include "common/Common.h"

namespace Kelvora {
namespace UpdateManager {

std::string ExpandPathPlaceholders(std::string text)
{
    // Only a tag at position 0 counts.
    if (text.empty() || text[0] != '<')
        return text;
    // The first '>' ends the tag: "<pf64>\App\a.exe" gives the tag "<pf64>" and keeps "\App\a.exe"
    // as it is.
    const size_t close = text.find('>');
    if (close == std::string::npos)
        return text;
    const std::string tag = text.substr(0, close + 1);
    Platform::KnownFolderId folder;
    if (tag == "<pf86>")
        folder = Platform::KnownFolderId::ProgramFilesX86;
    else if (tag == "<pf64>")
        folder = Platform::KnownFolderId::ProgramFilesX64;
    else if (tag == "<data>")
        folder = Platform::KnownFolderId::ProgramData;
    else if (tag == "<user>")
        folder = Platform::KnownFolderId::Profile;
    else
        return text;
    std::string path;
    // A folder that cannot be resolved leaves the tag in the returned text.
    if (!GetKnownFolderPath(folder, path))
        return text;
    return path + text.substr(close + 1);
}

} // namespace UpdateManager
} // namespace Kelvora
