/*
 * Returns the stored resources folder, logging an error first while it is still empty.
 */
#include "common/Resources.h"

#include "common/CLog.h"

namespace Kelvora {

std::string Resources::GetResourcesFolder()
{
    if (resourcesFolder.empty())
        Logger()->Error("description", "Resources Folder not yet defined");
    return resourcesFolder;
}

} // namespace Kelvora
