/*
 * Reads the scanner definition JSON into a map from SKU to a VersionFinderSet of file and registry
 * rules, then answers version queries from it. The constructor calls LoadDefinitions, which passes
 * each entry's rules under "scanner" to AddRules; AddRules builds one finder per recognised rule.
 * Scan and ScanAll ask each SKU's set for a version, keyed with the "soft" type. The map is filled
 * only during construction.
 */
#include "UpdateManager/scanner/ProductScanner.h"

#include "UpdateManager/http/ReadJson.h"
#include "UpdateManager/scanner/FileVersionFinder.h"
#include "UpdateManager/scanner/RegKeyVersionFinder.h"
#include "common/CLog.h"
#include "common/CTiming.h"
#include "platform/TextConversion.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Kelvora {
namespace UpdateManager {

namespace pt = boost::property_tree;

namespace {

// An object or array in place of a text counts as empty text.
std::wstring RegkeyString(const pt::ptree& node)
{
    // Decoded with the code page rather than byte by byte, so that names outside ASCII reach
    // the same registry key and file.
    return node.empty() ? Platform::NarrowToWide(node.data()) : std::wstring();
}

} // namespace

ProductScanner::ProductScanner(const boost::filesystem::path& definitionFile)
    : loaded(false)
{
    // Every false return of LoadDefinitions comes before any rule is added, so a scanner that is
    // not loaded has no rules.
    loaded = LoadDefinitions(definitionFile);
}

bool ProductScanner::LoadDefinitions(const boost::filesystem::path& definitionFile)
{
    const std::string narrowPath = definitionFile.string();
    // An empty path skips the existence test and is passed straight to ReadJsonFile.
    if (!definitionFile.empty()) {
        bool exists = false;
        try {
            exists = boost::filesystem::exists(definitionFile);
        } catch (const boost::filesystem::filesystem_error&) {
            // A failing existence test counts as a missing file, without a log line.
            return false;
        }
        if (!exists) {
            Logger()->Warning("update_manager", "Could not find scanner definition file: ", narrowPath);
            return false;
        }
    }

    pt::ptree document;
    try {
        ReadJsonFile(narrowPath, document);
    } catch (const std::exception& e) {
        Logger()->Error("update_manager", " Caught exception while parsing json file ", narrowPath, ": ", e.what());
        return false;
    }

    const pt::ptree* scanner = nullptr;
    try {
        scanner = &document.get_child("scanner");
    } catch (const pt::ptree_error& e) {
        Logger()->Error("update_manager", "'scanner' node not found in scanner definition file: ", e.what());
        // A file without a "scanner" node still counts as loaded, with no rules.
        return true;
    }

    for (const pt::ptree::value_type& entry : *scanner) {
        std::string name;
        std::string sku;
        const pt::ptree* rulesNode = nullptr;
        try {
            // Read before the other keys so the warning can name the entry; a missing name logs as
            // empty.
            name = entry.second.get<std::string>("name");
            sku = entry.second.get<std::string>("sku");
            rulesNode = &entry.second.get_child("rules");
        } catch (const pt::ptree_error& e) {
            Logger()->Warning("update_manager", "Bad scanner definition for product '", name, "': ", e.what());
            continue;
        }
        // An SKU listed in two entries gets both rule lists in one set, since AddRules adds
        // through rules[sku].
        AddRules(sku, *rulesNode);
    }
    return true;
}

void ProductScanner::AddRules(const std::string& sku, const pt::ptree& rulesNode)
{
    for (const pt::ptree::value_type& rule : rulesNode) {
        // A rule given as a plain text value has no children and is skipped without a log line.
        if (rule.second.empty())
            continue;
        // Only the first member of a rule is read: in {"file": "<pf64>\App\a.exe"} the kind is
        // "file" and the argument is the path text.
        const std::string& kind = rule.second.front().first;
        const pt::ptree& argument = rule.second.front().second;
        std::unique_ptr<VersionFinder> finder;
        if (kind == "file") {
            finder = std::make_unique<FileVersionFinder>(argument.data());
        } else if (kind == "regkey") {
            // The array's entries are, in order, the registry path, the file name and an optional
            // sub-folder.
            if (argument.size() == 2 || argument.size() == 3) {
                auto child = argument.begin();
                const std::wstring registryPath = RegkeyString((child++)->second);
                const std::wstring fileName = RegkeyString((child++)->second);
                const std::wstring subFolder = child == argument.end() ? std::wstring() : RegkeyString(child->second);
                finder = std::make_unique<RegKeyVersionFinder>(registryPath, fileName, subFolder);
            } else {
                Logger()->Warning("update_manager", "Missing a string in RegkeyVersionFinder definition in json '",
                                  kind, "'");
                Logger()->Warning("update_manager", "Could not add Unknown Rule '", kind, "'");
            }
        } else {
            Logger()->Warning("update_manager", "Could not add Unknown Rule '", kind, "'");
        }
        if (finder)
            rules[sku].Add(std::move(finder));
    }
    // rules[sku] creates an empty set when no rule was added, so HasRules is true for that SKU and
    // ScanAll reports it.
    const unsigned count = static_cast<unsigned>(rules[sku].GetCount());
    Logger()->Info("update_manager", count, " scan rules to find ", sku);
}

bool ProductScanner::HasRules(const std::string& sku) const
{
    return rules.count(sku) != 0;
}

bool ProductScanner::IsLoaded() const
{
    return loaded;
}

ScanResult ProductScanner::Scan(const std::string& sku) const
{
    Logger()->Info("update_manager", "Searching for ", sku);
    ScanResult result(ProductKey(sku, productTypeSoft), notInstalledVersion);
    const auto set = rules.find(sku);
    if (set != rules.end()) {
        std::string version;
        bool found = false;
        // The return value and found flag are not used; result.second takes whatever text the set
        // leaves in version.
        set->second.FindVersion(version, found);
        result.second = version;
    }
    Logger()->Info("update_manager", "Found ", sku, "/", result.second);
    return result;
}

LocalVersionMap ProductScanner::ScanAll() const
{
    CTiming timing("Complete Scan", true);
    Logger()->Info("update_manager", "Complete Scan");
    LocalVersionMap versions;
    // The map yields SKUs in byte order, each with its version keyed as (SKU, "soft").
    for (const auto& set : rules) {
        std::string version;
        bool found = false;
        set.second.FindVersion(version, found);
        // No notInstalledVersion default here: each entry holds the text the set leaves, starting
        // from empty.
        versions[ProductKey(set.first, productTypeSoft)] = version;
    }
    return versions;
}

} // namespace UpdateManager
} // namespace Kelvora
