#include "UpdateManager/UpdateManager.h"

#include "UpdateManager/download/DownloadFolder.h"
#include "UpdateManager/http/HttpClient.h"
#include "UpdateManager/http/ResourcesResponse.h"
#include "UpdateManager/install/InstallThread.h"
#include "UpdateManager/product/ProductDescriptionFactory.h"
#include "common/CLog.h"
#include "common/CTiming.h"
#include "common/Common.h"

#include <Poco/Exception.h>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

namespace fs = boost::filesystem;

namespace Kelvora {
namespace UpdateManager {

namespace {

// Text of an error from the libraries the manager calls; Poco's what() gives only the class name.
std::string ErrorText(const std::exception& error)
{
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error))
        return poco->displayText();
    return error.what();
}

bool IsProductBusy(const ProductMap::value_type& record)
{
    const ProductStatus status = record.second.installer.GetStatus();
    return status == ProductStatus::DownloadInProgress || status == ProductStatus::InstallerStart
        || status == ProductStatus::InstallInProgress || record.second.installer.IsWithInstallThread();
}

bool InSameFolder(const fs::path& first, const fs::path& second)
{
    return !first.empty() && !second.empty()
        && FolderIdentity(first.parent_path()) == FolderIdentity(second.parent_path());
}

// Runs `check`, the installer's state check, for the record. A check that throws (a file-system
// error) leaves "download error", which the poll leaves alone and a launch cleans up; false then.
// A record whose link names no installer file has nothing to download: "unknown" in place of
// "update needed", as for a release without a description.
template <class Check>
bool CheckRecordState(ProductData& record, Check check)
{
    Installer& installer = record.installer;
    try {
        check();
    } catch (const std::exception& error) {
        Logger()->Error("update_manager", "Could not check the state of ", record.description.name, " (",
                        record.description.type, "/", record.description.sku, "): ", ErrorText(error));
        installer.SetStatus(ProductStatus::DownloadError);
        return false;
    }
    if (installer.GetInstallerFile().empty() && installer.GetStatus() == ProductStatus::UpdateNeeded)
        installer.SetStatus(ProductStatus::Unknown);
    return true;
}

bool CheckRecordState(ProductData& record)
{
    const ProductDescription& description = record.description;
    return CheckRecordState(record, [&] {
        record.installer.CheckState(description.localVersion, description.latestVersion, description.checksum);
    });
}

// A release that this platform cannot install is no update it needs.
void MarkUnsupportedRelease(ProductData& record)
{
    if (record.installer.GetStatus() == ProductStatus::UpdateNeeded && !record.description.IsPlatformCompatible())
        record.installer.SetStatus(ProductStatus::UnsupportedOs);
}

// The state check of a record that was pointed at another file while another was refreshed.
void RecheckMovedRecord(ProductData& record)
{
    if (!record.installer.IsInitialized())
        return;
    CheckRecordState(record);
    MarkUnsupportedRelease(record);
}

// Whether the record's installer file and ".confirm" file are its own download: a partial or
// verified one, or one that the install thread has run (its outcome, "error" included, while the
// record still holds the file's lock).
bool OwnsFiles(const Installer& installer)
{
    const ProductStatus status = installer.GetStatus();
    return status == ProductStatus::DownloadPaused || status == ProductStatus::DownloadError
        || status == ProductStatus::InstallerAvailable || status == ProductStatus::InstallComplete
        || (status == ProductStatus::Error && installer.HoldsLock());
}

// Removes the record's installer file and its ".confirm" file, under its lock (never the files
// that another process is downloading, verifying or running: then "error"). Nothing is removed
// unless both names may be used. False, with an error line, when they cannot be removed.
bool RemoveInstallerFiles(Installer& installer)
{
    // An empty path names no file (its ".confirm" name would be one of the current folder).
    if (installer.GetInstallerFile().empty())
        return true;
    fs::path unusable;
    std::string why;
    if (!installer.HasUsablePaths(unusable, why)) {
        Logger()->Error("update_manager", "Could not remove ", unusable, ": ", why);
        return false;
    }
    if (!installer.TakeLock()) {
        installer.SetStatus(ProductStatus::Error);
        return false;
    }
    return RemoveDownloadFile(installer.GetInstallerFile()) && RemoveDownloadFile(installer.GetConfirmFilePath());
}

// Where a record stands with the file that the set of records gives it.
enum class Placement {
    Settled, // there already, with its current link
    Kept,    // keeps its file for now: its download runs, the install thread has its installer, or a
             // paused download of an earlier link or folder waits for its launch
    LetsGo,  // its files are of an earlier link or a folder it leaves: of no use to anyone, so it
             // carries nothing along and no other record waits for them
    Waits,   // to be pointed at it once no other record still has a file of that name
};

// `leaves`: the record's paused download of an earlier link or folder is left now (its launch, or
// another record's file would share a name with it) rather than kept.
Placement PlacementOf(const ProductMap::value_type& record, const fs::path& file, bool leaves)
{
    const Installer& installer = record.second.installer;
    const fs::path current = installer.GetInstallerFile();
    const bool sameLink = installer.GetUrl() == record.second.description.url;
    if (current == file && sameLink)
        return Placement::Settled;
    if (!installer.IsInitialized())
        return Placement::Waits;
    if (IsProductBusy(record))
        return Placement::Kept;
    const bool paused = installer.GetStatus() == ProductStatus::DownloadPaused;
    if (!sameLink || (paused && !InSameFolder(current, file)))
        return paused && !leaves ? Placement::Kept : Placement::LetsGo;
    return Placement::Waits;
}

// The record lets its files go: its own download there is removed (a launch would remove it
// anyway), anything else stays, and it has no file, with its current link, until it is pointed
// at one ("update needed" until its state check).
void LetGo(ProductData& record)
{
    Installer& installer = record.installer;
    if (OwnsFiles(installer) && RemoveInstallerFiles(installer)) {
        const ProductDescription& description = record.description;
        Logger()->Info("update_manager", "Removed the installer of ", description.name, " (", description.type, "/",
                       description.sku, ") at ", installer.GetInstallerFile(), ": it is of an earlier link or folder");
    }
    installer.SetSource(record.description.url, fs::path());
    installer.SetStatus(ProductStatus::UpdateNeeded);
}

// Points the record at `file` with its current link. Its own partial or verified download goes
// along when it is renamed in its folder; anything else at the old name is no file of this
// release's and stays. False, with an error line and the record left as it was, when the files
// cannot be moved.
bool PointAt(ProductData& record, const fs::path& file)
{
    Installer& installer = record.installer;
    const ProductDescription& description = record.description;
    const fs::path current = installer.GetInstallerFile();
    if (!installer.IsInitialized() || SameInstallerFile(current, file) || installer.GetUrl() != description.url
        || !OwnsFiles(installer) || !InSameFolder(current, file)) {
        installer.SetSource(description.url, file);
        return true;
    }
    std::string why;
    if (!installer.MoveFiles(file, why)) {
        Logger()->Error("update_manager", "Could not move the installer of ", description.name, " (", description.type,
                        "/", description.sku, ") to ", file, ": ", why);
        return false;
    }
    Logger()->Info("update_manager", "Moved the installer of ", description.name, " (", description.type, "/",
                   description.sku, ") from ", current, " to ", file);
    return true;
}

// Whether the record's installer file and ".confirm" file may be used; when not, one error line
// (`operation` and the product's name begin it) and, unless a download runs, the status "error".
bool HasUsablePaths(ProductData& record, const std::string& operation)
{
    fs::path unusable;
    std::string why;
    if (record.installer.HasUsablePaths(unusable, why))
        return true;
    const ProductDescription& description = record.description;
    Logger()->Error("update_manager", operation, description.name, " (", description.type, "/", description.sku,
                    "): ", unusable, " cannot be used: ", why);
    if (record.installer.GetStatus() != ProductStatus::DownloadInProgress)
        record.installer.SetStatus(ProductStatus::Error);
    return false;
}

// Writes the ".confirm" file of a verified download; false (logged) when it cannot be written or
// something other than a regular file holds either name.
bool WriteConfirmFile(ProductData& record, const std::string& checksum)
{
    if (!HasUsablePaths(record, "Could not record the verified download of "))
        return false;
    if (record.installer.WriteConfirmFile(checksum))
        return true;
    Logger()->Error("update_manager", "Could not write ", record.installer.GetConfirmFilePath(), ": write failed");
    return false;
}

// Hands an installer that was asked for to the install thread ("install in progress").
void QueueInstaller(Installer& installer)
{
    installer.SetStatus(ProductStatus::InstallInProgress);
    // Marked first: from the push on, the install thread may run it.
    installer.MarkHandedOver();
    try {
        if (!InstallThread::Add(&installer))
            installer.MarkTakenBack();
    } catch (const std::exception& error) {
        // Not queued, so nothing would ever end "install in progress".
        installer.MarkTakenBack();
        Logger()->Error("update_manager", "Could not start the install thread: ", error.what());
        installer.SetStatus(ProductStatus::Error);
    }
}

// The answer of a server that has no release of the product (any more): not found, or gone.
bool NamesNoRelease(int answerCode)
{
    return answerCode == 404 || answerCode == 410;
}

// The server has no release of the product to download or install: what the record knew of one
// goes, so that nothing of it is started. The product's own fields stay.
void ForgetRelease(ProductDescription& description)
{
    Logger()->Warning("update_manager", " The resources server names no release of ", description.sku);
    ProductDescription none;
    none.localVersion = description.localVersion;
    none.name = description.name;
    none.sku = description.sku;
    none.type = description.type;
    description = none;
}

// One manager at a time: the install thread is the process's one, and a manager takes every
// installer it hands back as its own.
std::atomic<bool> managerAlive{false};

} // namespace

ProductData::ProductData(const ProductDescription& description, const Installer& installer,
                         std::shared_ptr<DownloaderBackgrounder> downloader)
    : description(description), installer(installer), downloader(std::move(downloader))
{
}

ProductData::ProductData(const std::string& downloaderName)
    : downloader(std::make_shared<DownloaderBackgrounder>(downloaderName))
{
}

UpdateManager::SoleInstance::SoleInstance()
{
    if (managerAlive.exchange(true))
        throw std::logic_error("Kelvora::UpdateManager::UpdateManager: another update manager exists in this "
                               "process; only one may exist at a time");
}

UpdateManager::SoleInstance::~SoleInstance()
{
    managerAlive.store(false);
}

UpdateManager::UpdateManager(const std::string& definitionFile, const std::string& serverUrl,
                             const std::string& platform)
    : scanner(fs::path(definitionFile)),
      serverUrl(serverUrl),
      queryServer(true),
      platform(platform)
{
    Logger()->Info("update_manager", " Initialize UpdateManager");
    // Without a Downloads folder the installer paths stay relative to the current directory.
    GetKnownFolderPath(Platform::KnownFolderId::Downloads, downloadDir);
}

UpdateManager::~UpdateManager()
{
    Logger()->Info("update_manager", " Terminate UpdateManager");
    // The install thread holds pointers to installers inside the records: it ends first.
    CSingleton<InstallThread>::Destroy();
}

void UpdateManager::RegisterProduct(const ProductKey& key, const std::string& localVersion)
{
    ProcessProductInfo(LocalVersionMap{{key, localVersion}});
    const ProductMap::iterator position = products.find(key);
    if (position != products.end())
        RefreshRecords(position);
}

void UpdateManager::RegisterProduct(const std::string& sku, const std::string& type, const std::string& localVersion)
{
    RegisterProduct(ProductKey(sku, type), localVersion);
}

void UpdateManager::ProcessProductInfo(const LocalVersionMap& versions)
{
    CTiming timing("ProcessProductInfo", true);
    Logger()->Info("update_manager", " Getting descriptions for all products");
    bool ask = queryServer;
    HttpClient client;
    for (const LocalVersionMap::value_type& entry : versions) {
        const ProductKey& key = entry.first;
        const std::string& sku = key.first;
        ProductMap::iterator position = products.find(key);
        if (position == products.end()) {
            std::shared_ptr<DownloaderBackgrounder> downloader;
            try {
                downloader = std::make_shared<DownloaderBackgrounder>(key.second + "/" + sku);
            } catch (const std::exception& error) {
                // Out of descriptors or threads: that product gets no record, the others are
                // still tried.
                Logger()->Error("update_manager", " Could not create the record of ", sku, ": ", ErrorText(error));
                continue;
            }
            position = products.emplace(key, ProductData(ProductDescription(), Installer(), downloader)).first;
        }
        ProductDescription& description = position->second.description;
        description.sku = sku;
        description.type = key.second;
        description.localVersion = entry.second;
        if (!ask)
            continue;

        // A bad server address, or a SKU or type that is no path segment ("", ".", ".."), makes
        // the request's building throw: that product gets no answer, and the others of the call
        // are still asked.
        try {
            const std::string url = serverUrl + BuildResourcesPath(sku, key.second, platform, "latest");
            boost::property_tree::ptree answer;
            // An answer that does not come, or a failing server, leaves the description as it
            // was; one that names no release takes it back.
            if (!client.GetJson(url, answer, std::function<void()>())) {
                if (client.GetStatus() == TransferStatus::ConnectionFailed) {
                    Logger()->Error("update_manager", " Could not connect to resources server.");
                    ask = false;
                } else if (NamesNoRelease(client.GetAnswerCode())) {
                    ForgetRelease(description);
                } else {
                    Logger()->Error("update_manager", " Could not get product information for ", sku,
                                    ": invalid response (no response or invalid json format");
                }
                continue;
            }
            const ResourcesResponse response(answer);
            if (response.NamesNoRelease()) {
                ForgetRelease(description);
                continue;
            }
            if (!response.IsValid()) {
                Logger()->Warning("update_manager", " Could not get product information for ", sku,
                                  ": invalid resource data");
                continue;
            }
            ProductDescription fresh;
            ProductDescriptionFactory factory;
            if (factory.Create(sku, key.second, entry.second, response.GetResource(), fresh))
                description = fresh;
            else
                Logger()->Warning("update_manager", " Could not get product information for ", sku,
                                  ": invalid description data");
        } catch (const std::exception& error) {
            Logger()->Error("update_manager", " Could not get product information for ", sku, ": ", ErrorText(error));
        }
    }
}

void UpdateManager::RefreshRecords(ProductMap::iterator first, ProductMap::iterator last)
{
    // The files are decided for the whole set: one record's new link may move another.
    const std::vector<ProductData*> repointed = PlaceInstallerFiles();
    for (ProductMap::iterator position = first; position != last; ++position)
        RefreshRecord(*position);
    for (ProductData* data : repointed) {
        if (std::none_of(first, last, [&](const ProductMap::value_type& r) { return &r.second == data; }))
            RecheckMovedRecord(*data);
    }
    DumpProducts();
    EventSource<ProductListChangedEvent>::Notify(ProductListChangedEvent());
}

void UpdateManager::RefreshRecords(ProductMap::iterator position)
{
    if (position == products.end())
        return;
    RefreshRecords(position, std::next(position));
}

void UpdateManager::RefreshRecord(ProductMap::value_type& record)
{
    ProductData& data = record.second;
    const ProductDescription& description = data.description;
    Installer& installer = data.installer;
    // PlaceInstallerFiles has pointed the installer (a new one too) at its file.
    const bool created = !installer.IsInitialized();
    if (created) {
        CheckRecordState(data, [&] {
            installer.Initialize(installer.GetUrl(), installer.GetInstallerFile(), ProductStatus::Unknown,
                                 description.localVersion, description.latestVersion, description.checksum);
        });
    } else {
        CheckRecordState(data);
    }
    MarkUnsupportedRelease(data);
    if (created)
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent(record.first));
}

void UpdateManager::RefreshProduct(const ProductKey& key)
{
    LocalVersionMap versions;
    if (key.second == productTypeSoft) {
        versions[key] = scanner.Scan(key.first).second;
    } else {
        try {
            versions[key] = GetProduct(key).description.localVersion;
        } catch (const std::out_of_range&) {
            // An unknown product of another type has no local version to ask with.
        }
    }
    ProcessProductInfo(versions);
    const ProductMap::iterator position = products.find(key);
    if (position != products.end())
        RefreshRecords(position);
}

void UpdateManager::RefreshProduct(const std::string& sku, const std::string& type)
{
    RefreshProduct(ProductKey(sku, type));
}

ProductData& UpdateManager::GetProduct(const ProductKey& key)
{
    return products.at(key);
}

ProductData& UpdateManager::GetProduct(const std::string& sku, const std::string& type)
{
    return GetProduct(ProductKey(sku, type));
}

fs::path UpdateManager::GetInstallerFilePath(const std::string& url) const
{
    return LinkedInstallerFile(downloadDir, url);
}

std::vector<ProductData*> UpdateManager::PlaceInstallerFiles(const ProductData* launching)
{
    std::vector<ProductMap::value_type*> records;
    std::vector<InstallerFileClaim> claims;
    for (ProductMap::value_type& record : products) {
        records.push_back(&record);
        claims.push_back({record.first.second, record.first.first,
                          GetInstallerFilePath(record.second.description.url)});
    }
    const std::vector<fs::path> wanted = DecideInstallerFiles(claims);

    // First the records whose files are of an earlier link (or a folder their launch leaves) let
    // them go, so that no record waits for a file that will never move: two records whose links
    // swapped their names would otherwise wait for each other for ever.
    std::vector<bool> moved(records.size(), false);
    InstallerFileIndex wantedNames;
    for (size_t index = 0; index < records.size(); ++index)
        wantedNames.Add(wanted[index], index);
    for (size_t index = 0; index < records.size(); ++index) {
        ProductData& data = records[index]->second;
        const bool leaves
            = &data == launching || wantedNames.SharesWithAnother(data.installer.GetInstallerFile(), index);
        if (PlacementOf(*records[index], wanted[index], leaves) == Placement::LetsGo) {
            LetGo(data);
            moved[index] = true;
        }
    }

    std::vector<bool> settled(records.size(), false);
    // The files that records still have and are yet to leave: a record whose wanted file shares
    // a name with one of them waits until that one has moved. A record that moves out of a name
    // lets a waiting one move in on the next round.
    InstallerFileIndex leaving;
    for (bool progress = true; progress;) {
        progress = false;
        leaving.Clear();
        for (size_t other = 0; other < records.size(); ++other) {
            const Installer& holder = records[other]->second.installer;
            if (holder.IsInitialized() && holder.GetInstallerFile() != wanted[other])
                leaving.Add(holder.GetInstallerFile(), other);
        }
        for (size_t index = 0; index < records.size(); ++index) {
            if (settled[index])
                continue;
            const Placement placement = PlacementOf(*records[index], wanted[index], false);
            if (placement == Placement::Waits && leaving.SharesWithAnother(wanted[index], index))
                continue;
            settled[index] = true;
            if (placement == Placement::Waits) {
                progress = true;
                if (PointAt(records[index]->second, wanted[index]))
                    moved[index] = true;
            }
        }
    }
    std::vector<ProductData*> repointed;
    for (size_t index = 0; index < records.size(); ++index) {
        ProductData& data = records[index]->second;
        if (moved[index])
            repointed.push_back(&data);
        if (settled[index])
            continue;
        Logger()->Warning("update_manager", "The installer of ", data.description.name, " (", data.description.type,
                          "/", data.description.sku, ") waits for ", wanted[index],
                          ", which another product still uses");
        // A new record has no file until then: nothing is downloaded for it meanwhile.
        if (!data.installer.IsInitialized())
            data.installer.SetSource(data.description.url, fs::path());
    }
    return repointed;
}

ProductMap::iterator UpdateManager::FindRecord(const ProductKey& key, LogLevel level, const char* doing)
{
    const ProductMap::iterator position = products.find(key);
    if (position == products.end())
        Logger()->Log("update_manager", static_cast<int>(level), "Could not find product info for ", key.first, doing);
    return position;
}

void UpdateManager::DumpProducts()
{
    if (!Logger()->IsEnabled("update_manager", static_cast<int>(LogLevel::Debug)))
        return;
    Logger()->Debug("update_manager", "  Local computed data:");
    for (const ProductMap::value_type& record : products) {
        const ProductDescription& d = record.second.description;
        Logger()->Debug("update_manager", "Data for ", d.name, ":", "\n  URL:            ", d.url,
                        "\n  SKU:            ", d.sku, "\n  Type:           ", d.type, "\n  Local version:  ",
                        d.localVersion, "\n  Latest Version: ", d.latestVersion, "\n  Installer File: ",
                        record.second.installer.GetInstallerFile().string(), "\n  Status:         ",
                        ProductStatusToString(record.second.installer.GetStatus()));
    }
}

void UpdateManager::CreateData()
{
    Logger()->Info("update_manager", "Create update manager data");
    ProcessProductInfo(scanner.ScanAll());
    RefreshRecords(products.begin(), products.end());
}

bool UpdateManager::SetDownloadDir(const std::string& folder)
{
    if (folder == downloadDir)
        return true;
    if (std::any_of(products.begin(), products.end(), IsProductBusy))
        return false;
    downloadDir = folder;
    RefreshRecords(products.begin(), products.end());
    return true;
}

void UpdateManager::UpdateStates()
{
    for (ProductMap::value_type& record : products)
        PollRecord(record);
}

void UpdateManager::PollRecord(ProductMap::value_type& record)
{
    const ProductKey& key = record.first;
    ProductData& data = record.second;
    Installer& installer = data.installer;
    const ProductStatus old = installer.GetStatus();
    installer.MarkPolled(old);
    switch (old) {
    case ProductStatus::DownloadInProgress:
        PollDownload(record);
        break;
    case ProductStatus::DownloadPaused:
    case ProductStatus::InstallerAvailable:
        CheckRecordState(data);
        break;
    case ProductStatus::InstallerStart:
        QueueInstaller(installer);
        break;
    case ProductStatus::InstallComplete:
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent(key));
        break;
    case ProductStatus::UnsupportedOs:
        return;
    default:
        break;
    }
    const ProductStatus now = installer.GetStatus();
    if (now != old) {
        Logger()->Info("update_manager", "State for product ", data.description.sku, " (", data.description.type,
                       ") switch from ", ProductStatusToString(old), " to ", ProductStatusToString(now));
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent(key));
    }
}

void UpdateManager::PollDownload(ProductMap::value_type& record)
{
    const ProductKey& key = record.first;
    ProductData& data = record.second;
    Installer& installer = data.installer;
    const DownloadState downloadState = data.downloader->state.load();
    switch (downloadState) {
    case DownloadState::Idle:
        break;
    case DownloadState::Downloading: {
        DownloadProgressEvent event(key);
        event.progress = data.downloader->GetProgress();
        EventSource<DownloadProgressEvent>::Notify(event);
        break;
    }
    case DownloadState::Verified: {
        // Without its ".confirm" file a verified installer would pass for a partial one.
        if (!WriteConfirmFile(data, data.downloader->GetChecksum())) {
            installer.SetStatus(ProductStatus::DownloadError);
            break;
        }
        installer.SetStatus(ProductStatus::InstallerAvailable);
        DownloadProgressEvent event(key);
        event.progress = 100.0;
        event.finished = true;
        EventSource<DownloadProgressEvent>::Notify(event);
        if (data.description.url == installer.GetUrl()) {
            try {
                RefreshProduct(key);
            } catch (const std::exception& error) {
                // The verified installer stays available; only the new answer is lost.
                Logger()->Error("update_manager", "Could not refresh ", key.first, " (", key.second, "): ",
                                ErrorText(error));
            }
        }
        break;
    }
    case DownloadState::Failed:
        installer.SetStatus(ProductStatus::DownloadError);
        break;
    case DownloadState::Stopped:
        installer.SetStatus(ProductStatus::DownloadPaused);
        break;
    default:
        // 3 is never stored and reads like Stopped.
        if (static_cast<int32_t>(downloadState) == 3)
            installer.SetStatus(ProductStatus::DownloadPaused);
        break;
    }
}

void UpdateManager::CheckInstallFinished()
{
    InstallThread* installThread = nullptr;
    try {
        installThread = CSingleton<InstallThread>::GetInstance();
    } catch (const std::exception& error) {
        Logger()->Error("update_manager", "Could not start the install thread: ", error.what());
        return;
    }
    if (!installThread->HasFinished())
        return;
    Installer* finished = installThread->PopFinished();
    if (finished == nullptr)
        return;

    // The record that owns the installer; by file only for an installer that is no record's own
    // (handed to the install thread by another caller).
    using Record = ProductMap::value_type;
    ProductMap::iterator position = std::find_if(products.begin(), products.end(),
                                                 [&](const Record& r) { return &r.second.installer == finished; });
    if (position != products.end()) {
        position->second.installer.MarkTakenBack();
    } else {
        position = std::find_if(products.begin(), products.end(), [&](const Record& r) {
            return r.second.installer.GetInstallerFile() == finished->GetInstallerFile();
        });
    }
    if (position == products.end()) {
        Logger()->Error("update_manager", " Could not find product information for ",
                        finished->GetInstallerFile().string(), " to process completed installer");
        return;
    }

    const ProductStatus status = finished->GetStatus();
    const ProductDescription& description = position->second.description;
    Logger()->Info("update_manager", "Installation of ", description.name, finished->GetInstallerFile().string(),
                   " complete with status ", ProductStatusToString(status));
    const ProductKey key(description.sku, description.type);
    EventSource<ProductChangedEvent>::Notify(ProductChangedEvent(key));
    try {
        RefreshProduct(key);
    } catch (const std::exception& error) {
        // The status is then not recomputed, so the installation cannot count as a success.
        Logger()->Error("update_manager", "Could not refresh ", key.first, " (", key.second, "): ", ErrorText(error));
    }
    try {
        const bool success = status == ProductStatus::InstallComplete
            && GetProduct(key).installer.GetStatus() == ProductStatus::UpToDate;
        EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent(key, success));
        Logger()->Notice("update_manager", "Install of product '", key.second, "/", key.first, "' ",
                         success ? "succeeded" : "failed or was cancelled");
    } catch (const std::out_of_range&) {
        Logger()->Error("update_manager", "Product '", key.first, "' disapeared after install.");
        EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent(key, false));
    }
}

bool UpdateManager::LaunchDownload(const ProductKey& key, bool force)
{
    const ProductMap::iterator position = FindRecord(key, LogLevel::Error, " while launching download");
    if (position == products.end())
        return false;
    ProductData& data = position->second;
    const ProductDescription& description = data.description;
    Installer& installer = data.installer;
    if (installer.IsWithInstallThread()) {
        Logger()->Warning("update_manager", " Attempt to launch download for ", description.name, " (",
                          description.type, "/", description.sku, ") but its installer is being run");
        return false;
    }

    // A launch downloads the current release into the record's current folder. A record still
    // pointed at an earlier link or folder (a paused download keeps its file across refreshes)
    // lets that download go and is pointed anew; a running one is first stopped by the clean
    // below. A record that could not move yet (its download ran) moves now. True when this
    // record was pointed at another file or link.
    const auto pointAtRelease = [&] {
        bool repointed = false;
        for (ProductData* moved : PlaceInstallerFiles(&data)) {
            if (moved == &data)
                repointed = true;
            else
                RecheckMovedRecord(*moved);
        }
        return repointed;
    };
    pointAtRelease();
    const std::string refusal = " Could not launch download for ";
    if (!HasUsablePaths(data, refusal))
        return false;

    // A failed download is cleaned even though the state check below takes its file for a
    // partial one: resuming a file that failed its checks would only fail them again.
    const bool failed = installer.GetStatus() == ProductStatus::DownloadError;
    CheckRecordState(data);
    if (installer.GetInstallerFile().empty()) {
        Logger()->Error("update_manager", refusal, description.name, " (", description.type, "/", description.sku,
                        "): its download link names no installer file");
        return false;
    }
    if (failed || installer.GetStatus() == ProductStatus::DownloadError || force) {
        // Stopped by the clean, a download of an earlier link is pointed at the current one, whose
        // file is then cleaned too.
        CleanDownload(key);
        if (pointAtRelease())
            CleanDownload(key);
    }
    const ProductStatus status = installer.GetStatus();
    if (!force && status != ProductStatus::UpdateNeeded && status != ProductStatus::DownloadPaused
        && status != ProductStatus::DownloadError) {
        Logger()->Warning("update_manager", " Attempt to launch download for ", description.name, " (",
                          description.type, "/", description.sku, ") but status is ", ProductStatusToString(status));
        return false;
    }

    const fs::path file = installer.GetInstallerFile();
    const fs::path folder = file.parent_path();
    try {
        const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
        // One level only: a missing parent is left to the downloader, which then fails to write.
        // Another updater may create the folder at the same moment: one that exists by then is as
        // good as one made here.
        if (!folder.empty() && !fs::exists(folder) && fs::is_directory(parent) && !fs::create_directory(folder)
            && !fs::is_directory(folder)) {
            Logger()->Error("update_manager", "Can't create download dir '", folder, "'.");
            return false;
        }
    } catch (const fs::filesystem_error& error) {
        Logger()->Error("update_manager", "Can't create download dir '", folder, "': ", error.what());
        return false;
    }

    // Held from here until the record is pointed elsewhere: no other process may write the file.
    if (!installer.TakeLock()) {
        installer.SetStatus(ProductStatus::Error);
        return false;
    }
    // Again: the file may be new (another release's), or have appeared since.
    if (!HasUsablePaths(data, refusal))
        return false;
    Logger()->Info("update_manager", " Launch download for ", description.name, " (", description.type, "/",
                   description.sku, ")");
    const uint64_t size = std::min<uint64_t>(description.size, std::numeric_limits<int64_t>::max());
    data.downloader->Start(DownloaderBackgrounder::Data(installer.GetUrl(), file.string(), description.checksum,
                                                        static_cast<int64_t>(size), installer.GetDownloadedSize()));
    installer.SetStatus(ProductStatus::DownloadInProgress);
    return true;
}

bool UpdateManager::LaunchDownload(const std::string& sku, const std::string& type, bool force)
{
    return LaunchDownload(ProductKey(sku, type), force);
}

void UpdateManager::LaunchDownloads()
{
    for (const ProductMap::value_type& record : products)
        LaunchDownload(record.first, false);
}

bool UpdateManager::LaunchInstaller(const ProductKey& key, bool silent)
{
    const ProductMap::iterator position = FindRecord(key, LogLevel::Warning, " while launching install");
    if (position == products.end())
        return false;
    const ProductDescription& description = position->second.description;
    Installer& installer = position->second.installer;
    if (installer.GetStatus() != ProductStatus::InstallerAvailable) {
        Logger()->Warning("update_manager", "Attempt to launch installer for ", description.name, " (", description.sku,
                          ") but installer is not available.");
        return false;
    }
    Logger()->Info("update_manager", "Launch installer for ", description.name, " (", description.sku, ")");
    installer.SetSilent(silent);
    installer.SetStatus(ProductStatus::InstallerStart);
    return true;
}

bool UpdateManager::LaunchInstaller(const std::string& sku, const std::string& type, bool silent)
{
    return LaunchInstaller(ProductKey(sku, type), silent);
}

bool UpdateManager::StopDownload(const ProductKey& key, bool wait)
{
    const ProductMap::iterator position = FindRecord(key, LogLevel::Error, " while stopping download");
    if (position == products.end())
        return false;
    const ProductDescription& description = position->second.description;
    Logger()->Info("update_manager", "Stop download for ", description.name, " (", description.sku, ")");
    position->second.downloader->Stop(wait);
    return true;
}

bool UpdateManager::StopDownload(const std::string& sku, const std::string& type, bool wait)
{
    return StopDownload(ProductKey(sku, type), wait);
}

bool UpdateManager::CleanDownload(const ProductKey& key)
{
    if (!StopDownload(key, true))
        return false;
    try {
        ProductData& data = products.at(key);
        Installer& installer = data.installer;
        if (installer.IsWithInstallThread()) {
            Logger()->Warning("update_manager", "Could not clean the download of ", key.first,
                              ": its installer is being run");
            return false;
        }
        // Stopped and waited for, the download no longer runs: the state check, which leaves a
        // running download alone, must judge the record as an idle one.
        if (installer.GetStatus() == ProductStatus::DownloadInProgress)
            installer.SetStatus(ProductStatus::DownloadPaused);
        if (!RemoveInstallerFiles(installer))
            return false;
        return CheckRecordState(data);
    } catch (const std::exception& error) {
        Logger()->Error("update_manager", "Could not clean the download of ", key.first, ": ", ErrorText(error));
        return false;
    }
}

bool UpdateManager::CleanDownload(const std::string& sku, const std::string& type)
{
    return CleanDownload(ProductKey(sku, type));
}

bool UpdateManager::IsDownloading(const ProductKey& key)
{
    const ProductMap::iterator position = products.find(key);
    return position != products.end() && position->second.downloader->state.load() == DownloadState::Downloading;
}

bool UpdateManager::IsDownloading(const std::string& sku, const std::string& type)
{
    return IsDownloading(ProductKey(sku, type));
}

} // namespace UpdateManager
} // namespace Kelvora
