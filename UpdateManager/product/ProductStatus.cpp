/*
 * Maps a ProductStatus to its display text by indexing a table kept in enum order.
 */
#include "UpdateManager/product/ProductStatus.h"

namespace Kelvora {
namespace UpdateManager {

std::string ProductStatusToString(ProductStatus status)
{
    static const char* const texts[] = {
        "unknown",
        "up-to-date",
        "update needed",
        "download in progress",
        "download paused",
        "download error",
        "installer available",
        "installer start",
        "install in progress",
        "install complete",
        "latest update doesn't support this OS",
        "error",
    };
    const auto value = static_cast<int32_t>(status);
    // The bound comes from the table size, so the table must list one text per enum value from 0
    // upward; anything outside it gets the fallback.
    if (value < 0 || value >= static_cast<int32_t>(sizeof texts / sizeof texts[0]))
        return "<error state unknown>";
    return texts[value];
}

} // namespace UpdateManager
} // namespace Kelvora
