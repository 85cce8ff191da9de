#include "UpdateManager/download/DownloadFolder.h"

#include "common/CLog.h"

#include <Poco/MD5Engine.h>
#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstring>
#include <utility>

namespace fs = boost::filesystem;

namespace Kelvora {
namespace UpdateManager {

namespace {

bool IsPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('\\') == std::string::npos
        && name.find('\0') == std::string::npos;
}

// Type and SKU in a file name: '-' separates them from each other and from the link's name, so
// it is escaped like every byte that is no letter, digit, '_' or '.'; and so is '%', which
// starts an escape. One text gives one part and one part comes from one text.
std::string FileNamePart(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string part;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Compared as ASCII: a global locale must not let other bytes through.
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '.';
        if (kept) {
            part += c;
        } else {
            part += '%';
            part += digits[byte >> 4];
            part += digits[byte & 0x0F];
        }
    }
    return part;
}

// The suffixes of an installer's other files in its folder.
const char* const extraSuffixes[] = {".confirm", ".lock"};

// The longest installer name whose ".confirm" name still fits in a file name (255 bytes).
constexpr size_t longestInstallerName = 255 - 8;

// `name` when it is no longer than longestInstallerName; else its head (cut where no UTF-8
// sequence is split), "~", 16 hexadecimal digits of the MD5 digest of the whole name, and the
// extension of `linkName` when it has one of at most 16 bytes: a name that fits, stays distinct
// and keeps its kind.
std::string FittingName(const std::string& name, const std::string& linkName)
{
    if (name.size() <= longestInstallerName)
        return name;
    Poco::MD5Engine md5;
    md5.update(name);
    const std::string hash = Poco::DigestEngine::digestToHex(md5.digest()).substr(0, 16);
    const size_t dot = linkName.rfind('.');
    const std::string extension
        = dot != std::string::npos && dot > 0 && linkName.size() - dot <= 16 ? linkName.substr(dot) : "";
    size_t head = longestInstallerName - 1 - hash.size() - extension.size();
    while (head > 0 && (static_cast<unsigned char>(name[head]) & 0xC0) == 0x80)
        --head;
    return name.substr(0, head) + "~" + hash + extension;
}

} // namespace

fs::path LinkedInstallerFile(const std::string& folder, const std::string& url)
{
    const size_t slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    if (!IsPlainFileName(name))
        return fs::path();
    return fs::path(folder) / name;
}

fs::path OwnInstallerFile(const fs::path& linked, const std::string& type, const std::string& sku)
{
    const std::string name = linked.filename().string();
    return linked.parent_path() / FittingName(FileNamePart(type) + "-" + FileNamePart(sku) + "-" + name, name);
}

std::vector<fs::path> DecideInstallerFiles(const std::vector<InstallerFileClaim>& claims)
{
    std::vector<fs::path> files;
    std::vector<bool> own(claims.size(), false);
    for (const InstallerFileClaim& claim : claims)
        files.push_back(claim.linked);
    // Every round looks at the whole set as it stands and moves all claims that clash at once, so
    // the outcome is the same in any order. A claim only ever moves to its own file, so at most
    // one round per claim; one index per round keeps a round near linear in the claims.
    InstallerFileIndex index;
    for (bool moved = true; moved;) {
        moved = false;
        index.Clear();
        for (size_t i = 0; i < files.size(); ++i)
            index.Add(files[i], i);
        std::vector<size_t> clashing;
        for (size_t i = 0; i < files.size(); ++i) {
            if (!own[i] && index.SharesWithAnother(files[i], i))
                clashing.push_back(i);
        }
        for (const size_t i : clashing) {
            own[i] = true;
            moved = true;
            files[i] = OwnInstallerFile(claims[i].linked, claims[i].type, claims[i].sku);
        }
    }
    return files;
}

std::string FolderIdentity(const fs::path& folder)
{
    try {
        boost::system::error_code error;
        const fs::path absolute = fs::absolute(folder.empty() ? fs::path(".") : folder);
        const fs::path canonical = fs::weakly_canonical(absolute, error);
        return (error ? absolute : canonical).lexically_normal().string();
    } catch (const std::exception&) {
        // No current folder to resolve a relative one against: the text is all there is.
        return folder.lexically_normal().string();
    }
}

bool SameInstallerFile(const fs::path& first, const fs::path& second)
{
    if (first.empty() || second.empty())
        return false;
    return first == second
        || (first.filename() == second.filename()
            && FolderIdentity(first.parent_path()) == FolderIdentity(second.parent_path()));
}

bool InstallerFilesClash(const fs::path& first, const fs::path& second)
{
    InstallerFileIndex index;
    index.Add(first, 0);
    return index.SharesWithAnother(second, 1);
}

void InstallerFileIndex::Add(const fs::path& file, size_t owner)
{
    for (NameInFolder& name : NamesOf(file))
        names.emplace(std::move(name), owner);
}

bool InstallerFileIndex::SharesWithAnother(const fs::path& file, size_t owner) const
{
    for (const NameInFolder& name : NamesOf(file)) {
        const auto range = names.equal_range(name);
        for (auto entry = range.first; entry != range.second; ++entry) {
            if (entry->second != owner)
                return true;
        }
    }
    return false;
}

void InstallerFileIndex::Clear()
{
    names.clear();
}

std::vector<InstallerFileIndex::NameInFolder> InstallerFileIndex::NamesOf(const fs::path& file) const
{
    std::vector<NameInFolder> result;
    const std::string name = file.filename().string();
    if (file.empty() || name.empty())
        return result;
    const std::string text = file.parent_path().string();
    auto folder = folders.find(text);
    if (folder == folders.end())
        folder = folders.emplace(text, FolderIdentity(file.parent_path())).first;
    result.emplace_back(folder->second, name);
    for (const char* suffix : extraSuffixes)
        result.emplace_back(folder->second, name + suffix);
    return result;
}

bool IsAbsentOrRegularFile(const fs::path& path, bool& present, std::string& why)
{
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    present = status.type() == fs::regular_file;
    if (present || status.type() == fs::file_not_found)
        return true;
    why = status.type() == fs::status_error ? error.message() : std::string("not a regular file");
    return false;
}

bool RemoveDownloadFile(const fs::path& path)
{
    boost::system::error_code error;
    fs::remove(path, error);
    if (!error)
        return true;
    Logger()->Error("update_manager", "Could not remove ", path, ": ", error.message());
    return false;
}

fs::path LockFileOf(const fs::path& installer)
{
    return fs::path(installer.string() + ".lock");
}

InstallerLockOutcome TakeInstallerLock(const fs::path& installer, Platform::FileLock& lock, std::string& why)
{
    const std::string path = LockFileOf(installer).string();
    for (int attempt = 0; attempt < 8; ++attempt) {
        switch (lock.TryLock(path)) {
        case Platform::FileLock::Result::HeldElsewhere:
            return InstallerLockOutcome::InUse;
        case Platform::FileLock::Result::Failed: {
            const int error = errno;
            why = std::strerror(error);
            const fs::path folder = installer.parent_path().empty() ? fs::path(".") : installer.parent_path();
            boost::system::error_code ignored;
            if (error == ENOENT && !fs::exists(folder, ignored))
                return InstallerLockOutcome::NoFolder;
            return InstallerLockOutcome::Failed;
        }
        case Platform::FileLock::Result::Locked:
            // The holder before removed the name between our open and our lock: that file
            // protects nothing any more.
            if (!lock.IsLockedFile(path)) {
                lock.Release();
                break;
            }
            if (!lock.IsEmpty()) {
                lock.Release();
                why = "it holds data, so it is no lock file";
                return InstallerLockOutcome::Failed;
            }
            return InstallerLockOutcome::Locked;
        }
    }
    why = "the lock file keeps being replaced";
    return InstallerLockOutcome::Failed;
}

void ReleaseInstallerLock(const fs::path& installer, Platform::FileLock& lock)
{
    const std::string path = LockFileOf(installer).string();
    if (lock.IsLockedFile(path) && lock.IsEmpty()) {
        boost::system::error_code ignored;
        fs::remove(path, ignored);
    }
    lock.Release();
}

} // namespace UpdateManager
} // namespace Kelvora
