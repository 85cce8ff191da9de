/*
 * Parses JSON text, or a regular file read through the platform layer, into a property tree.
 * Documents above the size limit or nesting depth are refused with boost's own parser error before
 * boost's reader runs. The result is swapped into the caller's tree only after a full parse.
 */
#include "UpdateManager/http/ReadJson.h"

#include "platform/RegularFile.h"

#include <boost/property_tree/json_parser.hpp>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace Kelvora {
namespace UpdateManager {

namespace pt = boost::property_tree;

namespace {

// Brackets inside strings do not nest; everything else is left to boost's reader.
void CheckNesting(const std::string& text)
{
    int depth = 0;
    unsigned long line = 1;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\n')
            ++line;
        // Brackets inside a string are skipped, so "[[" inside a string leaves the depth at 0.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxJsonDepth)
                throw pt::json_parser_error("nested deeper than " + std::to_string(maxJsonDepth) + " levels",
                                            std::string(), line);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closer at depth 0 is left for boost to reject; without the guard, "]]" could
            // hide two extra opens from the count.
            --depth;
        }
    }
}

} // namespace

void ReadJson(const std::string& text, pt::ptree& out)
{
    if (text.size() > maxJsonDocumentSize)
        throw pt::json_parser_error("larger than " + std::to_string(maxJsonDocumentSize) + " bytes", std::string(),
                                    0);
    CheckNesting(text);
    std::istringstream stream(text);
    pt::ptree document;
    pt::read_json(stream, document);
    // Parsed into a local tree first, so `out` stays unchanged when read_json throws.
    out.swap(document);
}

void ReadJsonFile(const std::string& path, pt::ptree& out)
{
    std::string text;
    if (!Platform::ReadRegularFile(path, maxJsonDocumentSize, text)) {
        // Copied at once, because building the message strings may change errno.
        const int error = errno;
        throw pt::json_parser_error(error == EFBIG ? "larger than " + std::to_string(maxJsonDocumentSize) + " bytes"
                                                   : std::string("cannot open file (") + std::strerror(error) + ")",
                                    path, 0);
    }
    ReadJson(text, out);
}

} // namespace UpdateManager
} // namespace Kelvora
