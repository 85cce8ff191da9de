// The safety rules of the download folder: which file a download link names there, which file
// each product of a set gets so that no two share one, which paths the update library may read,
// write, run or remove, and the lock that keeps two processes off one installer file. Used by
// the installer and the update manager.
#pragma once

#include "platform/FileLock.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Kelvora {
namespace UpdateManager {

// The installer file of a download link: its last segment after the last '/', taken literally
// ("..%2f" is just an odd name), in `folder`. An empty path when that segment names no plain
// file: empty, ".", "..", or holding a backslash (a separator on Windows) or a NUL byte.
boost::filesystem::path LinkedInstallerFile(const std::string& folder, const std::string& url);

// The installer file of its own for a product of `type` and `sku` whose link names `linked`:
// "<type>-<sku>-<name>" beside it. In type and SKU every byte but letters, digits, '_' and '.'
// is written as '%' and two upper-case hexadecimal digits ('-' and '%' included), so that no
// separator reaches the name and two products never get one name, nor one that is another's
// name with ".confirm" or ".lock" added. A name that would leave no room for its ".confirm" name
// (longer than 247 bytes) is shortened to 247 at most: its head, cut where no UTF-8 sequence is
// split, then "~" and 16 hexadecimal digits of the MD5 digest of the whole name, then the link
// name's extension when it has one of at most 16 bytes (".exe").
boost::filesystem::path OwnInstallerFile(const boost::filesystem::path& linked, const std::string& type,
                                         const std::string& sku);

// What one product of a set asks for in the download folder: its type, its SKU and the file its
// link names (LinkedInstallerFile; empty when it names none).
struct InstallerFileClaim
{
    std::string type;
    std::string sku;
    boost::filesystem::path linked;
};

// The installer file of each claim, in the claims' order, decided from the set of claims and
// never from their order: the linked file, unless one of its names clashes with one of another
// claim's names (InstallerFilesClash); then both take their own file (OwnInstallerFile), and so
// on until no clash is left (an own file may clash with a third claim's linked file, which then
// takes its own too). Empty for a claim without a linked file. Never throws.
std::vector<boost::filesystem::path> DecideInstallerFiles(const std::vector<InstallerFileClaim>& claims);

// A folder as the file system knows it, for telling whether two spellings ("DIR", "DIR/.", a
// symbolic link to DIR, a relative path) name one folder: the absolute path with ".", ".." and
// symbolic links resolved as far as it exists. Never throws.
std::string FolderIdentity(const boost::filesystem::path& folder);

// True when two paths name one installer file: one name in one folder (FolderIdentity), as
// "DIR/setup.exe", "DIR/./setup.exe" and "LINK-TO-DIR/setup.exe" do. An empty path names none.
// Never throws.
bool SameInstallerFile(const boost::filesystem::path& first, const boost::filesystem::path& second);

// True when two installer files share a name: in one folder (FolderIdentity), one of the names
// of the first (the file, its ".confirm" file, its ".lock" file) is one of the names of the
// second. Empty paths clash with nothing. Never throws.
bool InstallerFilesClash(const boost::filesystem::path& first, const boost::filesystem::path& second);

// The names that a set of installer files take in their folders (each file, its ".confirm" file
// and its ".lock" file; folders by FolderIdentity, worked out once per spelling), each with the
// owner it was added for, so that whether a file shares a name with another owner's file takes one
// look-up instead of a comparison with every file. Main thread only, like the records it serves.
class InstallerFileIndex
{
public:
    // Empty paths take no name.
    void Add(const boost::filesystem::path& file, size_t owner);
    // True when one of the names of `file` was added for another owner (InstallerFilesClash).
    bool SharesWithAnother(const boost::filesystem::path& file, size_t owner) const;
    // Forgets the names; the folders worked out stay known.
    void Clear();

private:
    using NameInFolder = std::pair<std::string, std::string>; // folder identity, file name
    std::vector<NameInFolder> NamesOf(const boost::filesystem::path& file) const;

    std::multimap<NameInFolder, size_t> names;
    // Folder text -> FolderIdentity: a cache, hence mutable.
    mutable std::map<std::string, std::string> folders;
};

// The one rule for an installer file and its ".confirm" file: true when nothing, or a regular
// file, lies at `path` (`present` tells which); a link is never followed. False, with the reason
// in `why`, for a folder, a link, a FIFO or device, or a name that cannot be looked up (too long,
// no access). Never throws.
bool IsAbsentOrRegularFile(const boost::filesystem::path& path, bool& present, std::string& why);

// Removes the file at `path`, which IsAbsentOrRegularFile let through; true when none is left.
// False, with an error line, when it cannot be removed. Never throws.
bool RemoveDownloadFile(const boost::filesystem::path& path);

// The lock file of an installer file: "<installer>.lock" beside it. Shorter than its ".confirm"
// name, so it fits wherever that fits.
boost::filesystem::path LockFileOf(const boost::filesystem::path& installer);

enum class InstallerLockOutcome {
    Locked,   // held through the FileLock given
    InUse,    // another process (or another record) holds it
    NoFolder, // the installer's folder does not exist: there is nothing to protect yet
    Failed,   // the lock file cannot be used
};

// Takes the lock of an installer file: its lock file is opened (made when missing, a link never
// followed) and locked without waiting (Platform::FileLock), then must still be named by its
// path, since a process that lets its lock go removes the file first; else it is tried again,
// at most eight times. A lock file left by a process that ended without letting go is simply
// reused. A lock file is always empty: one that holds data is some other file (another
// product's installer that ends in ".lock"), which is neither used nor removed (Failed). The
// reason of a failure is in `why`. Never throws.
InstallerLockOutcome TakeInstallerLock(const boost::filesystem::path& installer, Platform::FileLock& lock,
                                       std::string& why);

// Lets the lock of an installer file go: its lock file is removed while the lock is still held
// (only when its path still names the locked file, so that a file another process has just made
// is never removed, and only while that file is still empty, so that another product's installer
// written into it meanwhile stays), then the lock goes. No lock file is left after a normal end.
// Never throws.
void ReleaseInstallerLock(const boost::filesystem::path& installer, Platform::FileLock& lock);

} // namespace UpdateManager
} // namespace Kelvora
