#include "UpdateManager/install/Installer.h"

#include "UpdateManager/download/DownloadFolder.h"
#include "UpdateManager/download/FileDigest.h"
#include "UpdateManager/http/ReadJson.h"
#include "UpdateManager/product/ProductDescription.h"
#include "common/CLog.h"
#include "platform/FileLock.h"
#include "platform/FileMode.h"
#include "platform/Process.h"
#include "platform/ReplaceFile.h"

#include <Poco/Crypto/DigestEngine.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Kelvora {
namespace UpdateManager {

namespace {

// What a write to a file changes whoever makes it: its modification time and its size, and its
// change time, which setting the modification time back moves too. The change time also moves
// when a name of the file goes (renamed over, removed): the bytes are the same then, and the
// link count tells it.
struct ChangeStamp
{
    timespec modified;
    timespec changed;
    int64_t size;
    uint64_t links;
};

bool WrittenSince(const ChangeStamp& before, const std::optional<ChangeStamp>& now)
{
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return !now || !same(before.modified, now->modified) || before.size != now->size
        || (before.links == now->links && !same(before.changed, now->changed));
}

std::optional<ChangeStamp> ChangeStampOf(const Platform::FileDescriptor& file)
{
    struct stat info;
    if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0)
        return std::nullopt;
    return ChangeStamp{info.st_mtim, info.st_ctim, static_cast<int64_t>(info.st_size),
                       static_cast<uint64_t>(info.st_nlink)};
}

struct ConfirmRecord
{
    int64_t size = 0; // 0 when missing or not a 64-bit integer
    std::string checksum;
    // The link the file was downloaded from; none in a record written before links were kept.
    boost::optional<std::string> link;
};

// "size" may be a JSON string or number; a ".confirm" file that cannot be read is empty.
ConfirmRecord ReadConfirmFile(const fs::path& confirm)
{
    pt::ptree tree;
    try {
        // Only a regular file is read: a folder or a FIFO of that name counts as unreadable.
        ReadJsonFile(confirm.string(), tree);
    } catch (const pt::ptree_error& error) {
        Logger()->Error("update_manager", "Error reading confirm file ", confirm.string(), "(", error.what(), ")");
        return ConfirmRecord();
    }
    ConfirmRecord record;
    record.size = tree.get<int64_t>("size", 0, JsonNumber<int64_t>());
    record.checksum = tree.get<std::string>("checksum", "");
    record.link = tree.get_optional<std::string>("link");
    return record;
}

// The file is written as Windows text mode writes it, so it is the same on every platform.
std::string WithCrLf(const std::string& text)
{
    std::string result;
    result.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n')
            result += '\r';
        result += c;
    }
    return result;
}

// The lock, held, as an installer keeps it: its last owner removes the lock file and lets go.
std::shared_ptr<Platform::FileLock> HeldLock(std::unique_ptr<Platform::FileLock> held, const fs::path& installer)
{
    return std::shared_ptr<Platform::FileLock>(held.release(), [installer](Platform::FileLock* lock) {
        ReleaseInstallerLock(installer, *lock);
        delete lock;
    });
}

// Makes the file at `to` what the file at `from` is: renamed over it, or removed when there is
// none at `from`. False, with the reason in `why`, when that fails.
bool TakeOver(const fs::path& from, bool present, const fs::path& to, std::string& why)
{
    boost::system::error_code error;
    if (present)
        fs::rename(from, to, error);
    else
        fs::remove(to, error);
    if (error)
        why = "cannot " + std::string(present ? "rename " : "remove ") + (present ? from : to).string() + ": "
            + error.message();
    return !error;
}

// Flushes the folder of `file`, so that the names in it survive a crash; one error line when it
// cannot be done, which nothing else changes.
void FlushFolderOf(const fs::path& file)
{
    if (!Platform::SyncFolderOf(file.string()))
        Logger()->Error("install", "Could not flush the folder of ", file, ": ", std::strerror(errno));
}

std::string CommandText(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const std::string& argument : arguments)
        text += (text.empty() ? "" : " ") + argument;
    return text;
}

} // namespace

Installer::Installer() = default;

Installer::Installer(const std::string& url, const fs::path& installerFile, ProductStatus status,
                     const std::string& localVersion, const std::string& latestVersion)
{
    Initialize(url, installerFile, status, localVersion, latestVersion);
}

Installer::Installer(const std::string& url, const fs::path& installerFile, ProductStatus status)
    : Installer(url, installerFile, status, std::string(), std::string())
{
}

Installer::Installer(const Installer& other)
    : initialized(other.initialized),
      handOvers(other.handOvers),
      outcomePolled(other.outcomePolled),
      url(other.url),
      installerFile(other.installerFile),
      downloadedSize(other.downloadedSize),
      status(other.status.load()),
      silent(other.silent),
      progress(other.progress.load()),
      lock(other.lock),
      inUse(other.inUse)
{
}

Installer& Installer::operator=(const Installer& other)
{
    initialized = other.initialized;
    url = other.url;
    installerFile = other.installerFile;
    handOvers = other.handOvers;
    outcomePolled = other.outcomePolled;
    downloadedSize = other.downloadedSize;
    status.store(other.status.load());
    silent = other.silent;
    progress.store(other.progress.load());
    lock = other.lock;
    inUse = other.inUse;
    return *this;
}

void Installer::Initialize(const std::string& url, const fs::path& installerFile, ProductStatus status,
                           const std::string& localVersion, const std::string& latestVersion,
                           const std::string& checksum)
{
    SetSource(url, installerFile);
    this->status.store(status);
    downloadedSize = 0;
    CheckState(localVersion, latestVersion, checksum);
    initialized = true;
}

void Installer::SetSource(const std::string& url, const fs::path& installerFile)
{
    this->url = url;
    // The same file under another spelling of its folder keeps its lock: taking it again would
    // find it held, as if by another process.
    if (!SameInstallerFile(installerFile, this->installerFile)) {
        lock.reset();
        inUse = false;
    }
    this->installerFile = installerFile;
}

bool Installer::TakeLock()
{
    if (lock || installerFile.empty())
        return true;
    auto held = std::make_unique<Platform::FileLock>();
    std::string why;
    const InstallerLockOutcome outcome = TakeInstallerLock(installerFile, *held, why);
    inUse = outcome == InstallerLockOutcome::InUse;
    switch (outcome) {
    case InstallerLockOutcome::Locked:
        lock = HeldLock(std::move(held), installerFile);
        return true;
    case InstallerLockOutcome::NoFolder:
        return true;
    case InstallerLockOutcome::InUse:
        Logger()->Error("update_manager", installerFile, " is in use by another process");
        return false;
    case InstallerLockOutcome::Failed:
        break;
    }
    Logger()->Error("update_manager", LockFileOf(installerFile), " cannot be used: ", why);
    return false;
}

bool Installer::MoveFiles(const fs::path& file, std::string& why)
{
    try {
        if (!TakeLock()) {
            why = inUse ? "it is in use by another process" : "its lock file cannot be used";
            return false;
        }
        auto held = std::make_unique<Platform::FileLock>();
        switch (TakeInstallerLock(file, *held, why)) {
        case InstallerLockOutcome::Locked:
            break;
        case InstallerLockOutcome::InUse:
            why = file.string() + " is in use by another process";
            return false;
        default:
            why = LockFileOf(file).string() + " cannot be used: " + why;
            return false;
        }
        // Let go again (its lock file removed) on every way out but the move's success.
        const std::shared_ptr<Platform::FileLock> newLock = HeldLock(std::move(held), file);
        const fs::path confirm = GetConfirmFilePath();
        const fs::path newConfirm(file.string() + ".confirm");
        const PathsState paths = InspectPaths();
        bool ignored = false;
        if (!paths.usable || !IsAbsentOrRegularFile(file, ignored, why)
            || !IsAbsentOrRegularFile(newConfirm, ignored, why)) {
            if (!paths.usable)
                why = paths.unusable.string() + " cannot be used: " + paths.why;
            return false;
        }
        // The ".confirm" file goes last and its stale namesake first, so that no moment shows an
        // installer beside a record that is not its own.
        if (!paths.confirmPresent && !TakeOver(confirm, false, newConfirm, why))
            return false;
        if (!TakeOver(installerFile, paths.installerPresent, file, why))
            return false;
        std::string confirmWhy;
        if (paths.confirmPresent && !TakeOver(confirm, true, newConfirm, confirmWhy))
            Logger()->Error("update_manager", "Could not move ", confirm, ": ", confirmWhy);
        // The new names survive a crash only with their folder flushed.
        FlushFolderOf(file);
        lock = newLock;
        inUse = false;
        installerFile = file;
        return true;
    } catch (const std::exception& error) {
        why = error.what();
        return false;
    }
}

fs::path Installer::GetConfirmFilePath() const
{
    return fs::path(installerFile.string() + ".confirm");
}

void Installer::MarkHandedOver()
{
    ++handOvers;
    outcomePolled = false;
}

void Installer::MarkPolled(ProductStatus read)
{
    if (handOvers > 0 && read != ProductStatus::InstallInProgress)
        outcomePolled = true;
}

void Installer::MarkTakenBack()
{
    if (handOvers > 0)
        --handOvers;
}

bool Installer::IsWithInstallThread() const
{
    return handOvers > 0 && (status.load() == ProductStatus::InstallInProgress || !outcomePolled);
}

bool Installer::HasUsablePaths(fs::path& unusable, std::string& why) const
{
    const PathsState paths = InspectPaths();
    unusable = paths.unusable;
    why = paths.why;
    return paths.usable;
}

Installer::PathsState Installer::InspectPaths() const
{
    PathsState paths;
    // No installer file, and so no ".confirm" file beside it either (not one of the current folder).
    if (installerFile.empty())
        return paths;
    const fs::path confirm = GetConfirmFilePath();
    if (!IsAbsentOrRegularFile(installerFile, paths.installerPresent, paths.why))
        paths.unusable = installerFile;
    else if (!IsAbsentOrRegularFile(confirm, paths.confirmPresent, paths.why))
        paths.unusable = confirm;
    paths.usable = paths.unusable.empty();
    return paths;
}

void Installer::CheckState(const std::string& localVersion, const std::string& latestVersion,
                           const std::string& checksum)
{
    downloadedSize = 0;
    // A running download is never judged by the file that is being written, nor an installer by
    // the file that the install thread runs: its outcome is what the next poll must see. An
    // installation in progress is left as it is whatever the hand-over count says: only the
    // install thread ends it. A launch not yet handed over ("installer start") is recomputed, so
    // that a refresh before the next poll takes it back.
    const ProductStatus current = status.load();
    if (current == ProductStatus::DownloadInProgress || current == ProductStatus::InstallInProgress
        || IsWithInstallThread())
        return;

    const uint64_t latest = ParseVersion(latestVersion);
    if (latest == 0) {
        status.store(ProductStatus::Unknown);
        return;
    }
    if (ParseVersion(localVersion) >= latest) {
        status.store(ProductStatus::UpToDate);
        return;
    }

    const PathsState paths = InspectPaths();
    if (!paths.usable) {
        Logger()->Error("update_manager", paths.unusable, " cannot be used: ", paths.why);
        status.store(ProductStatus::Error);
        return;
    }
    if (!paths.installerPresent) {
        status.store(ProductStatus::UpdateNeeded);
        return;
    }
    // Nothing is read or removed without the lock: another process may be writing the file. A
    // record with no file yet takes it only when it downloads, so that idle records hold no lock.
    if (!TakeLock()) {
        status.store(ProductStatus::Error);
        return;
    }

    const int64_t size = FileSizeOrZero(installerFile);
    if (paths.confirmPresent) {
        const fs::path confirm = GetConfirmFilePath();
        const ConfirmRecord record = ReadConfirmFile(confirm);
        if (size != 0 && size == record.size) {
            // The file is whole; whether it is this release's, the digest and the link it was
            // downloaded from tell. One of another release is downloaded afresh, not resumed, and
            // its record stays so that the file is never taken for a partial one.
            const bool ofThisRelease
                = (checksum.empty() || record.checksum == checksum) && (!record.link || *record.link == url);
            status.store(ofThisRelease ? ProductStatus::InstallerAvailable : ProductStatus::UpdateNeeded);
            return;
        }
        boost::system::error_code error;
        fs::remove(confirm, error);
        if (error)
            Logger()->Error("update_manager", "Failed to remove ", confirm.string(), "(", error.message(), ")");
    }
    // The partial file is the resume point of the next download; it is never deleted here.
    downloadedSize = size;
    status.store(ProductStatus::DownloadPaused);
}

bool Installer::WriteConfirmFile(const std::string& checksum)
{
    const fs::path confirm = GetConfirmFilePath();
    try {
        pt::ptree tree;
        tree.put("size", std::to_string(FileSizeOrZero(installerFile)));
        tree.put("checksum", checksum.empty() ? FileMd5Hex(installerFile) : checksum);
        tree.put("link", url);
        std::ostringstream json;
        pt::write_json(json, tree);
        if (!Platform::ReplaceFileWith(confirm.string(), WithCrLf(json.str()))) {
            Logger()->Error("install", "Failed to write confirm file ", confirm.string(), "(", std::strerror(errno),
                            ")");
            return false;
        }
        // The record is whole at its name either way; a folder that cannot be flushed only
        // leaves a power cut the chance to take the name.
        FlushFolderOf(confirm);
        return true;
    } catch (const std::exception& error) {
        Logger()->Error("install", "Failed to write confirm file ", confirm.string(), "(", error.what(), ")");
        return false;
    }
}

void Installer::Install(const std::atomic<bool>* cancelled)
{
    try {
        Logger()->Info("install", "Run ", installerFile.string());
        progress.store(-1.0);
        const PathsState paths = InspectPaths();
        if (!paths.usable) {
            Logger()->Error("install", paths.unusable, " cannot be used: ", paths.why);
            status.store(ProductStatus::Error);
            return;
        }
        const auto notVerified = [this](const std::string& why) {
            Logger()->Error("install", installerFile, " is not run: ", why);
            // Without them the state check says "update needed", and the next launch downloads
            // the release afresh instead of resuming or trusting what is there.
            RemoveDownloadFile(installerFile);
            RemoveDownloadFile(GetConfirmFilePath());
            status.store(ProductStatus::UpdateNeeded);
        };
        // The check and the run share this descriptor: a file renamed over the name after the
        // check is not the one that runs.
        const Platform::FileDescriptor file = Platform::OpenProgramFile(installerFile.string());
        if (!file.IsOpen()) {
            const int error = errno;
            if (error == ENOENT || !paths.installerPresent) {
                Logger()->Error("install", installerFile, " does not exist");
                status.store(ProductStatus::UpdateNeeded);
            } else if (error == EACCES || error == EPERM) {
                // A file that cannot be read cannot be checked: as good as gone.
                notVerified(std::string("it cannot be read: ") + std::strerror(error));
            } else {
                Logger()->Error("install", installerFile, " cannot be used: ", std::strerror(error));
                status.store(ProductStatus::Error);
            }
            return;
        }
        // The file may have been rewritten since it was verified (by a person, another program, a
        // crash): only the bytes that were verified are run.
        std::string why;
        switch (CheckVerified(file, why, cancelled)) {
        case Verdict::Verified:
            break;
        case Verdict::Cancelled:
            Logger()->Info("install", installerFile, " is not run: ", why);
            status.store(ProductStatus::InstallerAvailable);
            return;
        case Verdict::Differs:
            notVerified(why);
            return;
        }
        switch (RunInstaller(file, installerFile.string(), silent)) {
        case RunOutcome::Succeeded:
            status.store(ProductStatus::InstallComplete);
            break;
        case RunOutcome::Failed:
            status.store(ProductStatus::Error);
            break;
        case RunOutcome::NameTaken:
            notVerified("another file took its name after its check");
            break;
        }
    } catch (const std::exception& error) {
        // Left at "install in progress", the record could never be launched again.
        Logger()->Error("install", "Failed to run installer: ", error.what());
        status.store(ProductStatus::Error);
    }
}

bool Installer::IsVerifiedNow(std::string& why) const
{
    try {
        const Platform::FileDescriptor file = Platform::OpenProgramFile(installerFile.string());
        if (!file.IsOpen()) {
            why = "it cannot be read";
            return false;
        }
        return CheckVerified(file, why, nullptr) == Verdict::Verified;
    } catch (const std::exception& error) {
        why = error.what();
        return false;
    }
}

Installer::Verdict Installer::CheckVerified(const Platform::FileDescriptor& file, std::string& why,
                                            const std::atomic<bool>* cancelled) const
{
    try {
        const fs::path confirm = GetConfirmFilePath();
        bool present = false;
        if (!IsAbsentOrRegularFile(confirm, present, why))
            return Verdict::Differs;
        if (!present) {
            why = "its .confirm file is gone";
            return Verdict::Differs;
        }
        const ConfirmRecord record = ReadConfirmFile(confirm);
        if (record.link && *record.link != url) {
            why = "its .confirm file names another link";
            return Verdict::Differs;
        }
        if (record.checksum.empty()) {
            why = "its .confirm file records no checksum";
            return Verdict::Differs;
        }
        // The size first: a file of another size needs no read at all, however big it is.
        const std::optional<ChangeStamp> before = ChangeStampOf(file);
        if (!before || before->size != record.size) {
            why = "its size is not the verified one";
            return Verdict::Differs;
        }
        // Size and digest from one read, so that both describe the same bytes.
        Poco::Crypto::DigestEngine engine(Md5EngineName());
        std::vector<char> block(fileDigestBlockSize);
        const int64_t size = DigestFileBytes(engine, file, -1, block, cancelled);
        if (cancelled != nullptr && cancelled->load()) {
            why = "its check was stopped";
            return Verdict::Cancelled;
        }
        if (size < 0) {
            why = "it cannot be read";
            return Verdict::Differs;
        }
        if (size != record.size) {
            why = "its size is not the verified one";
            return Verdict::Differs;
        }
        if (!boost::algorithm::iequals(Poco::DigestEngine::digestToHex(engine.digest()), record.checksum)) {
            why = "its MD5 digest is not the verified one";
            return Verdict::Differs;
        }
        // Bytes already read may have been written again through another descriptor while the
        // rest was read: the digest would then describe no file that ever was, and the run would
        // start what was not checked.
        if (WrittenSince(*before, ChangeStampOf(file))) {
            why = "it was changed while it was checked";
            return Verdict::Differs;
        }
        return Verdict::Verified;
    } catch (const std::exception& error) {
        why = error.what();
        return Verdict::Differs;
    }
}

Installer::RunOutcome Installer::RunInstaller(const Platform::FileDescriptor& file, const std::string& path,
                                              bool silent)
{
    Logger()->Info("install", "Open", silent ? " silent" : "", " installer ", path);
    // The program's own name as a Windows command line carries it: in one pair of quotes of its
    // own, which the start takes off again, whatever quotes the name itself holds.
    std::vector<std::string> arguments{"\"" + path + "\""};
    if (silent)
        arguments.emplace_back("/SILENT");
    // A download carries no execute bit here; without one the start fails, which the exit code
    // below reports.
    Platform::MakeOwnerExecutable(file.Get());
    // Started through the descriptor, a script would find itself named /proc/self/fd/N: a script
    // that finds its folder or its log through its own name needs the installer's path.
    int exitCode = -1;
    if (!Platform::IsScriptFile(file)) {
        exitCode = Platform::RunOpenProgram(file, arguments);
    } else if (Platform::NamesOpenFile(path, file)) {
        // A relative name is started as "./name": an interpreter would take one that begins with
        // '-' for an option.
        exitCode = Platform::RunProcess(path.empty() || path.front() == '/' ? path : "./" + path, arguments);
    } else {
        return RunOutcome::NameTaken;
    }
    return exitCode == 0 ? RunOutcome::Succeeded : RunOutcome::Failed;
}

bool Installer::RunInstaller(const std::string& path, bool silent)
{
    const Platform::FileDescriptor file = Platform::OpenProgramFile(path);
    if (!file.IsOpen()) {
        Logger()->Error("install", "Cannot open installer ", path, ": ", std::strerror(errno));
        return false;
    }
    return RunInstaller(file, path, silent) == RunOutcome::Succeeded;
}

fs::path FindFileWithExtension(const fs::path& directory, const std::string& extension)
{
    try {
        if (!fs::exists(directory))
            return fs::path();
        for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
            if (HasExtension(extension, entry.path()))
                return entry.path();
        }
    } catch (const fs::filesystem_error& error) {
        Logger()->Error("update_manager", "Error when trying to find file with extension ", extension,
                        " in directory ", directory, " : ", error.what());
    }
    return fs::path();
}

bool HasExtension(const std::string& extension, const fs::path& path)
{
    boost::system::error_code error;
    if (!fs::is_regular_file(path, error))
        return false;
    const std::string text = path.string();
    const size_t dot = text.rfind('.');
    const bool has = dot != std::string::npos && text.compare(dot + 1, std::string::npos, extension) == 0;
    Logger()->Debug("install", text, has ? " has " : " does not have ", " the extension ", extension);
    return has;
}

fs::path MakeUniquePath(const fs::path& path)
{
    if (!fs::exists(path))
        return path;
    for (unsigned long number = 1;; ++number) {
        const fs::path candidate(path.string() + "-" + std::to_string(number));
        if (!fs::exists(candidate))
            return candidate;
    }
}

// The tools are started with an argument vector, never through a command interpreter, so a
// path with blanks, quotes or ';' reaches the tool as one argument and runs nothing else.
bool MountDiskImage(const fs::path& image, const fs::path& mountPoint)
{
    try {
        Logger()->Info("install", "Mounting installer.");
        if (!fs::is_regular_file(image)) {
            Logger()->Error("install", image, " is not a valid file and cannot be mounted");
            return false;
        }
        if (fs::exists(mountPoint)) {
            Logger()->Error("install", "The target directory ", mountPoint, " already exists ");
            return false;
        }
        const std::vector<std::string> command{"/usr/bin/hdiutil", "attach", image.string(), "-mountpoint",
                                               mountPoint.string()};
        Logger()->Debug("install", CommandText(command));
        const int result = Platform::RunProcess(command.front(), command);
        Logger()->Debug("install", "Returned ", result);
        if (result == 0 && fs::exists(mountPoint)) {
            Logger()->Debug("install", mountPoint, " has been succesfully mounted.");
            return true;
        }
        Logger()->Error("install", "Failed to mount ", mountPoint, " (returned ", result, ")");
        return false;
    } catch (const fs::filesystem_error& error) {
        Logger()->Error("install", "Failed to mount volume for installer: ", error.what());
        return false;
    }
}

bool UnmountDiskImage(const fs::path& mountPoint)
{
    try {
        if (!fs::exists(mountPoint)) {
            Logger()->Error("install", "Cannot unmount ", mountPoint, " because the directory does not exist");
            return false;
        }
        // A full path: programs are never looked up in PATH.
        const std::vector<std::string> command{"/usr/bin/umount", "-f", mountPoint.string()};
        const int result = Platform::RunProcess(command.front(), command);
        if (result != 0 || fs::exists(mountPoint)) {
            Logger()->Error("install", "Could not unmount ", mountPoint, " (returned ", result, ")");
            return false;
        }
        Logger()->Debug("install", mountPoint, " unmounted succesfully");
        return true;
    } catch (const fs::filesystem_error& error) {
        Logger()->Error("install", "Failed to unmount", mountPoint, ": ", error.what());
        return false;
    }
}

} // namespace UpdateManager
} // namespace Kelvora
