/*
 * Answers the Windows registry read calls from a text store in the user's configuration folder.
 * The three root handles are the addresses of static RegistryKey objects that never hold values.
 * RegOpenKeyExW allocates a RegistryKey, fills it from the store at once and hands it out as the
 * handle, and RegCloseKey deletes it. A query on a root handle rereads the store each time. The
 * store has "[path]" section lines followed by "name=TYPE:text" or "name=TYPE#codes" lines, and
 * names and paths are compared after ASCII case folding.
 */
#include "platform/Registry.h"

#include "platform/Environment.h"
#include "platform/RegularFile.h"
#include "platform/TextConversion.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Platform {

// A value's type (REG_SZ or REG_EXPAND_SZ) and its wide characters as a query returns them, with
// the terminating NUL only for the ':' form.
struct RegistryValue
{
    uint32_t type = 0;
    std::vector<wchar_t> data;
};

struct RegistryKey
{
    std::wstring path; // root name and sub-key, letter case folded
    std::map<std::wstring, RegistryValue> values; // by folded name; empty for the roots
};

namespace {

// IsRoot and the HKEY constants compare these addresses. Their values stay empty because queries
// on a root load into a temporary key.
RegistryKey roots[] = {{L"hkey_classes_root", {}}, {L"hkey_current_user", {}}, {L"hkey_local_machine", {}}};

// Registry names ignore the letter case of ASCII letters, as on Windows for these names.
std::wstring Folded(std::wstring text)
{
    // Only ASCII letters fold, so "HKEY_Current_User" becomes "hkey_current_user", while other
    // letters must match exactly.
    for (wchar_t& c : text) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return text;
}

std::string Trimmed(const std::string& text)
{
    return boost::algorithm::trim_copy_if(text, boost::algorithm::is_any_of(" \t"));
}

std::wstring WithoutEdgeBackslashes(const std::wstring& text)
{
    // "\Software\X\" becomes "Software\X", and a text of backslashes only becomes empty.
    const size_t first = text.find_first_not_of(L'\\');
    if (first == std::wstring::npos)
        return std::wstring();
    return text.substr(first, text.find_last_not_of(L'\\') - first + 1);
}

bool IsRoot(HKEY key)
{
    for (RegistryKey& root : roots) {
        if (key == &root)
            return true;
    }
    return false;
}

bool ParseType(const std::string& name, uint32_t& type)
{
    if (name == "REG_SZ")
        type = REG_SZ;
    else if (name == "REG_EXPAND_SZ")
        type = REG_EXPAND_SZ;
    else
        return false;
    return true;
}

// "TYPE:text" (the text and a NUL) or "TYPE#codes" (blank-separated hexadecimal character
// codes, nothing added).
bool ParseValue(const std::string& definition, RegistryValue& value)
{
    // The first ':' or '#' decides the form, so "REG_SZ:C:\x" keeps the colon inside its text.
    // "REG_SZ # 41 42" gives the two codes 0x41 and 0x42 and no NUL.
    const size_t mark = definition.find_first_of(":#");
    if (mark == std::string::npos || !ParseType(Trimmed(definition.substr(0, mark)), value.type))
        return false;
    const std::string rest = definition.substr(mark + 1);
    value.data.clear();
    if (definition[mark] == ':') {
        const std::wstring text = NarrowToWide(rest);
        value.data.assign(text.begin(), text.end());
        value.data.push_back(L'\0');
        return true;
    }
    std::istringstream codes(rest);
    std::string code;
    while (codes >> code) {
        char* end = nullptr;
        const unsigned long number = std::strtoul(code.c_str(), &end, 16);
        // A token with a non-hex character, or a code above 0x10FFFF, rejects the whole value. The
        // line is then skipped, and an earlier definition of that name stays.
        if (*end != '\0' || number > 0x10FFFF)
            return false;
        value.data.push_back(static_cast<wchar_t>(number));
    }
    return true;
}

// Fills `key` with the values stored for key->path. True when the store names the key or a
// key below it.
bool LoadKey(RegistryKey& key)
{
    std::string folder;
    if (!GetUserConfigFolder(folder))
        return false;
    // Read whole and bounded: a FIFO or device in its place must not stall the scan.
    constexpr size_t maxStoreSize = 4 * 1024 * 1024;
    std::string content;
    if (!ReadRegularFile(folder + "/kelvora/registry.txt", maxStoreSize, content))
        return false;
    std::istringstream store(content);
    // The backslash stops a section named "...\software2" from counting as a key below
    // "...\software".
    const std::wstring below = key.path + L"\\";
    bool exists = false;
    bool inKey = false;
    std::string line;
    while (std::getline(store, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string trimmed = Trimmed(line);
        if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';')
            continue;
        // Only an exact path match collects values. A repeated section adds to them, and a later
        // definition of a name overwrites an earlier one.
        if (trimmed.front() == '[' && trimmed.back() == ']') {
            const std::wstring path = Folded(WithoutEdgeBackslashes(NarrowToWide(trimmed.substr(1, trimmed.size() - 2))));
            inKey = path == key.path;
            exists = exists || inKey || path.compare(0, below.size(), below) == 0;
            continue;
        }
        // The line is split at its first '=', so a name can hold no '=' but a text can. The
        // untrimmed line is used, so blanks at the end of a text are kept.
        const size_t equals = line.find('=');
        RegistryValue value;
        if (!inKey || equals == std::string::npos || !ParseValue(line.substr(equals + 1), value))
            continue;
        key.values[Folded(NarrowToWide(Trimmed(line.substr(0, equals))))] = value;
    }
    return exists;
}

} // namespace

const HKEY HKEY_CLASSES_ROOT = &roots[0];
const HKEY HKEY_CURRENT_USER = &roots[1];
const HKEY HKEY_LOCAL_MACHINE = &roots[2];

// Any requested right beyond KEY_READ is refused, and `options` is ignored.
long RegOpenKeyExW(HKEY root, const wchar_t* subKey, uint32_t /*options*/, uint32_t samDesired, HKEY* result)
{
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (!IsRoot(root))
        return ERROR_INVALID_HANDLE;
    if ((samDesired & ~KEY_READ) != 0)
        return ERROR_ACCESS_DENIED;
    auto key = std::make_unique<RegistryKey>();
    key->path = root->path;
    const std::wstring sub = Folded(WithoutEdgeBackslashes(subKey == nullptr ? std::wstring() : subKey));
    if (!sub.empty())
        key->path += L"\\" + sub;
    // A key exists when the store names it or any key below it. A section for "Software\A\B" lets
    // "Software\A" open with no values. With an empty sub-key the open succeeds even without a
    // store.
    if (!LoadKey(*key) && !sub.empty())
        return ERROR_FILE_NOT_FOUND;
    *result = key.release();
    return ERROR_SUCCESS;
}

long RegQueryValueExW(HKEY key, const wchar_t* valueName, uint32_t* reserved, uint32_t* type,
                      uint8_t* data, uint32_t* dataSize)
{
    if (key == nullptr)
        return ERROR_INVALID_HANDLE;
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr))
        return ERROR_INVALID_PARAMETER;
    RegistryKey rootValues;
    const RegistryKey* source = key;
    if (IsRoot(key)) {
        rootValues.path = key->path;
        LoadKey(rootValues);
        source = &rootValues;
    }
    const auto found = source->values.find(Folded(valueName == nullptr ? std::wstring() : valueName));
    if (found == source->values.end())
        return ERROR_FILE_NOT_FOUND;
    const RegistryValue& value = found->second;
    // A ':' value "ab" holds three wchar_t, so 3 * sizeof(wchar_t) bytes are needed.
    const size_t needed = value.data.size() * sizeof(wchar_t);
    if (type != nullptr)
        *type = value.type;
    if (data == nullptr) {
        if (dataSize != nullptr)
            *dataSize = static_cast<uint32_t>(needed);
        return ERROR_SUCCESS;
    }
    // When the buffer is too small, the needed size is still written back and nothing is copied.
    const size_t room = *dataSize;
    *dataSize = static_cast<uint32_t>(needed);
    if (needed > room)
        return ERROR_MORE_DATA;
    if (needed > 0)
        std::memcpy(data, value.data.data(), needed);
    return ERROR_SUCCESS;
}

long RegCloseKey(HKEY key)
{
    if (key == nullptr)
        return ERROR_INVALID_HANDLE;
    // The roots are static, so closing one succeeds without freeing anything.
    if (!IsRoot(key))
        delete key;
    return ERROR_SUCCESS;
}

} // namespace Platform
