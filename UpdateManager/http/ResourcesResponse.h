// The resources server's side of a release request: the request path, and the check of the
// answer's wrapper {"total": n, "resources": [...]} that keeps its one release description.
// Used by the update manager when it refreshes a product from the server.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Kelvora {
namespace UpdateManager {

// "/api/resources/" type "/" sku "/" platform "/" version. The type, the SKU and the platform are
// one path segment each, whatever they hold: every byte but letters, digits and "-._~" is
// written as %XX ('/', '?', '#', '%', blanks, non-ASCII). The version is joined as it stands.
// Throws std::invalid_argument when the type, the SKU or the platform is "", "." or "..", which
// name no product (a server takes them for the folder or its parent, encoded or not).
std::string BuildResourcesPath(const std::string& sku, const std::string& type, const std::string& platform,
                               const std::string& version);

class ResourcesResponse
{
public:
    // Checks the answer once; nothing leaves the constructor: every failure is logged (category
    // "update_manager") and leaves the response invalid.
    explicit ResourcesResponse(const boost::property_tree::ptree& answer);

    // True when "total" is a 32-bit integer equal to the (non-zero) number of "resources" elements.
    bool IsValid() const { return valid; }
    // True when the answer says that there is no release: "total" 0 and an empty "resources" list.
    bool NamesNoRelease() const { return noRelease; }
    // The first element of "resources" when valid; an empty tree otherwise.
    const boost::property_tree::ptree& GetResource() const { return resource; }

    // Diagnostic: writes the kept element to standard output, one node per line with its children
    // indented by one blank per level.
    void DumpPtree() const;

private:
    void Parse(const boost::property_tree::ptree& answer);
    static void DumpPtree(const boost::property_tree::ptree& tree, const std::string& key, int depth);

    bool valid;
    bool noRelease;
    boost::property_tree::ptree resource;
};

} // namespace UpdateManager
} // namespace Kelvora
