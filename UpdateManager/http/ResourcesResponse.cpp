#include "UpdateManager/http/ResourcesResponse.h"

#include "UpdateManager/http/ReadJson.h"
#include "common/CLog.h"

#include <Poco/URI.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace Kelvora {
namespace UpdateManager {

namespace {

// `text` as one path segment: every byte but letters, digits and "-._~" as %XX. `what` names it
// in the exception.
std::string Segment(const std::string& text, const char* what)
{
    // Servers decode unreserved characters before they resolve dot segments, so no encoding
    // keeps these from naming the folder itself or its parent.
    if (text.empty() || text == "." || text == "..")
        throw std::invalid_argument(std::string("the ") + what + " \"" + text + "\" names no path segment");
    std::string encoded;
    // Poco leaves alone what is neither unreserved nor named here or in its own list of
    // characters that are never allowed; these are the rest.
    Poco::URI::encode(text, "#&+/:;=?@", encoded);
    return encoded;
}

} // namespace

std::string BuildResourcesPath(const std::string& sku, const std::string& type, const std::string& platform,
                               const std::string& version)
{
    return "/api/resources/" + Segment(type, "type") + "/" + Segment(sku, "SKU") + "/" + Segment(platform, "platform") +
           "/" + version;
}

ResourcesResponse::ResourcesResponse(const boost::property_tree::ptree& answer)
    : valid(false), noRelease(false)
{
    Parse(answer);
}

void ResourcesResponse::Parse(const boost::property_tree::ptree& answer)
{
    try {
        const int32_t total = answer.get<int32_t>("total", JsonNumber<int32_t>());
        const boost::property_tree::ptree resources = answer.get_child("resources");
        const size_t count = resources.size();
        if (count == 0) {
            Logger()->Warning("update_manager", "Resource is empty");
            // An empty list that the total confirms (the reader gives an empty text or object
            // the same way; a text with anything in it is no list).
            noRelease = total == 0 && resources.data().empty();
            return;
        }
        if (total >= 0 && count == static_cast<size_t>(total)) {
            valid = true;
            resource = resources.front().second;
            return;
        }
        Logger()->Error("update_manager", "Invalid resources: ", "got ", count, " while ", "total indicates ", total);
    } catch (const std::exception& error) {
        Logger()->Error("update_manager", "Error in resource parsing: ", error.what());
    } catch (...) {
        Logger()->Error("update_manager", "Unknown error in resource parsing");
    }
}

void ResourcesResponse::DumpPtree() const
{
    DumpPtree(resource, "", 0);
}

void ResourcesResponse::DumpPtree(const boost::property_tree::ptree& tree, const std::string& key, int depth)
{
    const std::string indent(static_cast<size_t>(depth), ' ');
    std::cout << indent << "+" << key << " : " << tree.data() << " {\n";
    for (const auto& child : tree)
        DumpPtree(child.second, child.first, depth + 1);
    std::cout << indent << "}\n";
}

} // namespace UpdateManager
} // namespace Kelvora
