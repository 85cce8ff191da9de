/*
 * Turns one release description element into a ProductDescription. Create first checks that the
 * element belongs to the requested SKU. It then copies the required keys, where a missing one
 * throws ptree_error, which Create logs and turns into false, and the optional keys with their
 * defaults. Non-empty release notes go to WriteReleaseNotes, which writes them as an HTML file in
 * a temp folder under the resources folder and stores a file URL for it. GetDirectoryPart and
 * ReplaceAll are the path-text helpers behind its folder check.
 */
#include "UpdateManager/product/ProductDescriptionFactory.h"

#include "common/CLog.h"
#include "common/Common.h"
#include "common/Resources.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <locale>
#include <stdexcept>

namespace Kelvora {
namespace UpdateManager {

namespace {

// Function name that Create and WriteReleaseNotes put in their error lines.
const char* const createName = "Kelvora::UpdateManager::ProductDescriptionFactory::Create";

// A decimal integer with white space around it and nothing else; 0 for any other text.
uint64_t ReadSize(const std::string& text)
{
    // The classic locale keeps the meaning of white space independent of the global locale.
    const std::string digits = boost::algorithm::trim_copy(text, std::locale::classic());
    uint64_t value = 0;
    const char* const end = digits.data() + digits.size();
    // An unsigned number takes no sign; one too large for 64 bits is out of range.
    const std::from_chars_result read = std::from_chars(digits.data(), end, value);
    // Only a full read counts: " 1024\n" gives 1024, while "12kb" stops at 'k' and gives 0.
    return read.ec == std::errc() && read.ptr == end ? value : 0;
}

} // namespace

bool ProductDescriptionFactory::Create(const std::string& sku, const std::string& type, const std::string& localVersion,
                                       const boost::property_tree::ptree& element, ProductDescription& out)
{
    try {
        const std::string productSku = element.get<std::string>("product_sku");
        // Optional, so an element can match through either key.
        const std::string productId = element.get<std::string>("product_id", "");
        if (productSku != sku && productId != sku) {
            Logger()->Error("description", "Failed to find sku", "\n", "[LOG] ## ", "sku", " = ", productSku, "\n",
                            "[LOG] ## ", "inSKU", " = ", sku);
            return false;
        }
        // The SKU stored is the caller's, also when only product_id matched.
        out.sku = sku;
        out.type = type;
        out.localVersion = localVersion;
        out.name = element.get<std::string>("name");
        out.url = element.get<std::string>("permalink");
        out.latestVersion = element.get<std::string>("version");
        // resources_site_link is read, and then required, only when this path is missing or empty.
        out.productPage = element.get<std::string>("links.product_page.href", "");
        if (out.productPage.empty())
            out.productPage = element.get<std::string>("resources_site_link");
        const std::string notes = element.get<std::string>("release_notes_html", "");
        if (!notes.empty())
            WriteReleaseNotes(sku, notes, out);
        out.platformMinVersion = element.get<std::string>("platform_min_version", "");
        out.platformMaxVersion = element.get<std::string>("platform_max_version", "");
        out.platformDisplayVersion = element.get<std::string>("platform_display_version", "");
        // A missing or malformed size becomes 0 through ReadSize.
        out.size = ReadSize(element.get<std::string>("size", ""));
        out.checksum = element.get<std::string>("checksum", "");
        return true;
    } catch (const boost::property_tree::ptree_error& error) {
        Logger()->Error("description", createName, error.what());
        return false;
    }
}

void ProductDescriptionFactory::WriteReleaseNotes(const std::string& sku, const std::string& notes, ProductDescription& out)
{
    const std::string folder = CSingleton<Resources>::GetInstance()->GetResourcesFolder();
    // The folder is a text prefix that ends with its separator.
    const std::string tempFolder = folder + "temp";
    try {
        // With folder "C:\R\", tempFolder is "C:\R\temp" and parent is "C:\R". The resources
        // folder itself must exist, since create_directory below makes one level only.
        const std::string parent = GetDirectoryPart(tempFolder);
        if (parent.empty() || !boost::filesystem::exists(parent))
            return;
        if (!boost::filesystem::exists(tempFolder))
            boost::filesystem::create_directory(tempFolder);
        const std::string file = tempFolder + PathSeparator() + sku + ".html";
        // Truncating replaces notes left by an earlier write for the same SKU.
        std::ofstream stream(file, std::ios::out | std::ios::trunc);
        // A file that cannot be opened leaves releaseNotesUrl unset, without a log line.
        if (!stream)
            return;
        stream << notes;
        out.releaseNotesUrl = "file://" + file;
    } catch (const boost::filesystem::filesystem_error& error) {
        // The error is only logged; Create still returns true.
        Logger()->Error("description", createName, error.what(), "\n", "[LOG] ## ", "dest_dir", " = ", tempFolder);
    }
}

std::string GetDirectoryPart(const std::string& path)
{
    // Trailing separators are dropped first, so "C:/a/b/" is handled as "C:/a/b"; a path made only
    // of separators gives "".
    const size_t end = path.find_last_not_of("/\\");
    const std::string trimmed = end == std::string::npos ? std::string() : path.substr(0, end + 1);
    const std::string text = ReplaceAll(trimmed, "/", PathSeparator());
    const size_t last = text.rfind('\\');
    // "C:\a\b" gives "C:\a"; "file.txt" has no backslash and gives "".
    return last == std::string::npos ? std::string() : text.substr(0, last);
}

std::string ReplaceAll(const std::string& text, const std::string& pattern, const std::string& replacement)
{
    // An empty pattern would match everywhere without advancing.
    if (pattern.empty())
        return text;
    return boost::algorithm::replace_all_copy(text, pattern, replacement);
}

} // namespace UpdateManager
} // namespace Kelvora
