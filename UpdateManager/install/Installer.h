// One product's installer file: where it comes from, where it lies, whether it is partial or
// verified (with its ".confirm" file beside it), and how to run it. Held by each product record;
// the install thread runs it. Also the file helpers shared with the downloader's verification.
#pragma once

#include "UpdateManager/product/ProductStatus.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Platform {
class FileDescriptor;
class FileLock;
}

namespace Kelvora {
namespace UpdateManager {

class Installer
{
public:
    Installer();
    Installer(const std::string& url, const boost::filesystem::path& installerFile, ProductStatus status,
              const std::string& localVersion, const std::string& latestVersion);
    Installer(const std::string& url, const boost::filesystem::path& installerFile, ProductStatus status);
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    virtual ~Installer() = default;

    // Sets the source and status, then runs the state check. Never throws.
    void Initialize(const std::string& url, const boost::filesystem::path& installerFile, ProductStatus status,
                    const std::string& localVersion, const std::string& latestVersion,
                    const std::string& checksum = std::string());
    bool IsInitialized() const { return initialized; }
    // Leaves the status and downloaded size as they are; the caller runs the state check. A new
    // installer file lets the lock of the earlier one go; the same file under another spelling
    // (SameInstallerFile) keeps it.
    void SetSource(const std::string& url, const boost::filesystem::path& installerFile);

    // Main thread only. Takes the lock of the installer file ("<file>.lock" beside it,
    // TakeInstallerLock), which keeps every other process (and every other record) from
    // downloading, verifying, running or removing the file, and holds it until the installer is
    // pointed at another file or destroyed; copies share it. True when it is held, or when there
    // is nothing to protect (no installer file, or its folder does not exist yet). False, with
    // one error line, when another process holds it (IsInUse) or the lock file cannot be used.
    // Never throws.
    bool TakeLock();
    // True when the last attempt to take the lock found it held by another process: the file is
    // in use there, and the state check gave "error" without looking at it. A later state check
    // tries again. Main thread only.
    bool IsInUse() const { return inUse; }
    bool HoldsLock() const { return lock != nullptr; }

    // Main thread only. Gives the installer the name `file` in the same folder, taking the files
    // it has along: under the locks of both names, the installer file and its ".confirm" file
    // are renamed to the new name (a file at the new name without a counterpart at the old one
    // is removed, so that the two stay a pair) and the folder is flushed (an error line when it
    // cannot be, nothing else), the old lock goes and the installer points at `file`, keeping
    // its link. False, with the reason in `why` and the installer still at its old name, when
    // either lock cannot be taken, a new name cannot be used (HasUsablePaths's rule) or the
    // installer file cannot be renamed. Never throws.
    bool MoveFiles(const boost::filesystem::path& file, std::string& why);

    // Turns the versions, the installer file and its ".confirm" file into the status and the
    // resume offset. Leaves a running download, an installation in progress and an installer
    // with the install thread alone, and never deletes the installer file. Before it reads or
    // removes anything of a file that is there it takes the lock (TakeLock): a file in use by
    // another process is left untouched, with the status "error"; with no installer file there
    // it takes none ("update needed"). `checksum` is the release's MD5 digest (empty when the
    // release gives none): a ".confirm" file of another digest, or one that names another link
    // than GetUrl, is of another release, so the file is no installer of this one ("update
    // needed", downloaded afresh); one that names no link was written before links were kept and
    // is judged by size and digest alone. Paths that cannot be used (HasUsablePaths) give
    // "error" with one error line. File-system errors are logged and never thrown.
    void CheckState(const std::string& localVersion, const std::string& latestVersion,
                    const std::string& checksum = std::string());

    // The one rule for the installer file and its ".confirm" file, whatever reads, writes, runs
    // or removes them: each must be absent or a regular file (no folder, link, FIFO, device, nor
    // a name that cannot be looked up). False otherwise, with the offending path in `unusable`
    // and the reason in `why`. Never throws.
    bool HasUsablePaths(boost::filesystem::path& unusable, std::string& why) const;

    // Main thread only. The install thread has the installer from a hand-over until a poll has
    // read the outcome it stored (a status other than "install in progress"), or until the
    // installer is taken back; meanwhile nothing may recompute, re-point or remove it, so that
    // the outcome is what the poll sees.
    void MarkHandedOver();
    void MarkPolled(ProductStatus read);
    void MarkTakenBack();
    bool IsWithInstallThread() const;

    // Writes the ".confirm" file (JSON strings "size", "checksum" and "link", the URL the file
    // was downloaded from, with CR LF line ends on every platform); an empty checksum is replaced
    // by the file's MD5 digest. The file is written under a short name of its own in the same
    // folder and renamed over its name, then the folder is flushed (Platform::SyncFolderOf), so
    // whatever held the name is never opened and a crash leaves no half record, nor loses a whole
    // one. False, with an error logged, when it cannot be written; a folder that cannot be
    // flushed gets an error line and the record stays written. Never throws.
    bool WriteConfirmFile(const std::string& checksum);
    boost::filesystem::path GetConfirmFilePath() const;

    // Install thread only: runs the installer file and stores the outcome in the status
    // (complete, error, or update needed when the file is missing). Paths that cannot be used
    // (HasUsablePaths) give "error": nothing is run or made executable. The file is opened once
    // (no link followed), and the check, the execute bit and the run of a program all go through
    // that descriptor, so a file put at its name after the check is never what runs, and a file
    // written again while the check reads it is not run; what remains is a rewrite in place in
    // the instant between the end of the check and the start. A script is started by its name
    // once that is found to name the checked file still (RunInstaller): what remains for it is a
    // file put at the name, or a rewrite in place, between that look and the moment its
    // interpreter has read it. A file that is no longer the verified one (IsVerifiedNow), that
    // cannot be read, or a script whose name another file took, is never run: the file at the
    // name and the ".confirm" file are removed, with one error line, and the status is "update
    // needed". Once `cancelled` (the install thread's stop) is set, a check that reads ends and
    // runs nothing: the files stay, and the status is "installer available". Never throws.
    void Install(const std::atomic<bool>* cancelled = nullptr);
    // True when the installer file is still what its ".confirm" file records: the same size and
    // MD5 digest (compared without regard to letter case) and, when the record names a link, the
    // link GetUrl gives. False, with the reason in `why`, when the ".confirm" file is gone, is
    // no regular file, names another link or records no digest, or the file differs or cannot be
    // read. Compares the size first, then reads the whole installer file once. Never throws.
    bool IsVerifiedNow(std::string& why) const;
    // How a run of an installer went.
    enum class RunOutcome {
        Succeeded, // ended with exit code 0
        Failed,    // ended otherwise, or could not be started
        NameTaken, // a script whose name another file took: nothing was started
    };
    // Starts the installer open as `file` (Platform::OpenProgramFile) with `path` as its name
    // (quoted, then "/SILENT" when silent) and waits for it. Gives the file its owner's execute
    // bit first, through the descriptor (a download has none here). A program is started
    // through the descriptor. A script is started by `path` (a relative one as "./path"), so
    // that its interpreter, which opens it by the name it is given, gives it that name too;
    // `path` must still name the open file right before (Platform::NamesOpenFile), or nothing is
    // started. Uses no field.
    static RunOutcome RunInstaller(const Platform::FileDescriptor& file, const std::string& path, bool silent);
    // The same for the regular file at `path`, opened without following a link; true when it
    // succeeded.
    static bool RunInstaller(const std::string& path, bool silent);

    std::string GetUrl() const { return url; }
    boost::filesystem::path GetInstallerFile() const { return installerFile; }
    int64_t GetDownloadedSize() const { return downloadedSize; }
    ProductStatus GetStatus() const { return status.load(); }
    double GetProgress() const { return progress.load(); }
    void SetSilent(bool value) { silent = value; }
    void SetStatus(ProductStatus value) { status.store(value); }

private:
    // HasUsablePaths, telling also which of the two files are there.
    struct PathsState
    {
        bool usable = true;
        bool installerPresent = false;
        bool confirmPresent = false;
        boost::filesystem::path unusable;
        std::string why;
    };
    PathsState InspectPaths() const;

    enum class Verdict { Verified, Differs, Cancelled };
    // IsVerifiedNow for the installer open as `file`; Cancelled once `cancelled` is set while
    // the file is read.
    Verdict CheckVerified(const Platform::FileDescriptor& file, std::string& why,
                          const std::atomic<bool>* cancelled) const;

    // Main thread only, except that the install thread reads url, installerFile and silent while
    // it holds the installer (the queue hand-over orders the main thread's writes before).
    bool initialized = false;
    // Hand-overs to the install thread not taken back yet, and whether a poll has read the outcome
    // of the last; main thread only.
    int handOvers = 0;
    bool outcomePolled = false;
    std::string url;
    boost::filesystem::path installerFile;
    int64_t downloadedSize = 0;
    // Written by the install thread, polled by the main thread.
    std::atomic<ProductStatus> status{ProductStatus::Error};
    bool silent = false;
    // Written by the install thread, polled by the main thread; -1.0 when none is known.
    std::atomic<double> progress{-1.0};
    // The lock of installerFile while held (TakeLock); its last owner lets it go. Main thread only.
    std::shared_ptr<Platform::FileLock> lock;
    // Whether the last attempt to take it found it held elsewhere; main thread only.
    bool inUse = false;
};

// The first entry of the directory, in listing order, for which HasExtension holds; an empty
// path when there is none, the directory is missing or cannot be read (logged).
boost::filesystem::path FindFileWithExtension(const boost::filesystem::path& directory,
                                              const std::string& extension);

// True when the path is a regular file and the text after the last '.' of the whole path
// equals the extension exactly. Never throws.
bool HasExtension(const std::string& extension, const boost::filesystem::path& path);

// The path when nothing is there, else the first free of path-1, path-2, ... Throws
// boost::filesystem::filesystem_error when a test fails.
boost::filesystem::path MakeUniquePath(const boost::filesystem::path& path);

// Attaches a disk image at a mount point that must not exist yet, with "/usr/bin/hdiutil";
// false (logged) on any failure. Never throws.
bool MountDiskImage(const boost::filesystem::path& image, const boost::filesystem::path& mountPoint);

// Unmounts with "umount -f"; false (logged) on any failure. Never throws.
bool UnmountDiskImage(const boost::filesystem::path& mountPoint);

} // namespace UpdateManager
} // namespace Kelvora
