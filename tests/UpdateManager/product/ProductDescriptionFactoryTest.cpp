/*
 * Checks how ProductDescriptionFactory::Create turns one JSON product element into a
 * ProductDescription for a requested SKU and type, and what it logs on the "description" channel.
 * Most cases start from fullElement and change or drop a single key through Variant, so each
 * differs in one place from an element known to be accepted. Results are compared field by field.
 * Captured log lines are matched exactly, including the function's namespace-qualified name joined
 * directly to the property tree's exception text. The release notes fixture changes the current
 * folder before any file is written. The last two tests cover the path text helpers
 * GetDirectoryPart and ReplaceAll.
 */
#include "UpdateManager/product/ProductDescriptionFactory.h"

#include "tests/support/LogTestSeam.h"
#include "tests/support/ResourcesTestSeam.h"
#include "tests/support/TempDir.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

namespace Kelvora {
namespace UpdateManager {
namespace {

namespace pt = boost::property_tree;

// Holds every key the factory reads, plus "extra", which no expectation uses. product_id differs
// from product_sku so that SkuMatching can tell which one matched. size is a JSON number here;
// SizeForms covers the other forms.
const char* const fullElement = R"({
    "product_sku": "ABC", "product_id": "ID-1", "name": "Kelvora Studio", "permalink": "http://h/setup.exe",
    "version": "2.5.1", "links": {"product_page": {"href": "http://h/page"}}, "resources_site_link": "http://h/site",
    "platform_min_version": "6.1", "platform_max_version": "10.0", "platform_display_version": "Windows 7 to 10",
    "size": 123456, "checksum": "0123456789abcdef0123456789abcdef", "extra": "ignored"
})";

// read_json throws on malformed text, so a bad literal fails the calling test instead of yielding
// an empty tree.
pt::ptree Json(const std::string& text)
{
    std::istringstream stream(text);
    pt::ptree tree;
    pt::read_json(stream, tree);
    return tree;
}

// Each field of two descriptions, compared by name, so that a failure names the field.
void ExpectSameFields(const ProductDescription& actual, const ProductDescription& expected)
{
    // Pointers to members let one loop check all twelve listed string fields with the field name
    // in each failure message; size is numeric and is checked after the loop.
    const std::pair<const char*, std::string ProductDescription::*> texts[] = {
        {"localVersion", &ProductDescription::localVersion},
        {"name", &ProductDescription::name},
        {"sku", &ProductDescription::sku},
        {"type", &ProductDescription::type},
        {"latestVersion", &ProductDescription::latestVersion},
        {"url", &ProductDescription::url},
        {"productPage", &ProductDescription::productPage},
        {"releaseNotesUrl", &ProductDescription::releaseNotesUrl},
        {"platformMinVersion", &ProductDescription::platformMinVersion},
        {"platformMaxVersion", &ProductDescription::platformMaxVersion},
        {"platformDisplayVersion", &ProductDescription::platformDisplayVersion},
        {"checksum", &ProductDescription::checksum},
    };
    for (const auto& field : texts)
        EXPECT_EQ(actual.*field.second, expected.*field.second) << field.first;
    EXPECT_EQ(actual.size, expected.size) << "size";
}

TEST(ProductDescriptionFactoryTest, FillsEveryFieldAndLeavesTheReleaseNotesWithoutAFolder)
{
    ProductDescription full;
    full.sku = "ABC";
    // type is not read from the element; it is the second argument of Create, as are sku and
    // localVersion.
    full.type = "soft";
    full.localVersion = "1.0";
    full.name = "Kelvora Studio";
    full.url = "http://h/setup.exe";
    full.latestVersion = "2.5.1";
    full.productPage = "http://h/page";
    // The element has no release_notes_html, so the "kept" text put into out before the call must
    // survive.
    full.releaseNotesUrl = "kept";
    full.platformMinVersion = "6.1";
    full.platformMaxVersion = "10.0";
    full.platformDisplayVersion = "Windows 7 to 10";
    full.size = 123456;
    full.checksum = "0123456789abcdef0123456789abcdef";

    // Only the required keys and the page: optional ones default to empty. Without notes in the
    // element the release notes field is left as it was.
    pt::ptree minimal;
    minimal.put("product_sku", "ABC");
    minimal.put("name", "N");
    minimal.put("permalink", "P");
    minimal.put("version", "V");
    minimal.put("resources_site_link", "S");
    ProductDescription least;
    least.sku = "ABC";
    least.type = "soft";
    least.name = "N";
    least.url = "P";
    least.latestVersion = "V";
    // links.product_page.href is absent, so the page falls back to resources_site_link.
    least.productPage = "S";
    least.releaseNotesUrl = "kept";

    const struct {
        const char* name;
        pt::ptree element;
        std::string localVersion;
        ProductDescription expected;
    } cases[] = {
        {"full element", Json(fullElement), "1.0", full},
        {"required keys only", minimal, "", least},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log({"description"});
        ProductDescription out;
        // Preset so that an unchanged value proves Create leaves this field alone when the element
        // has no notes.
        out.releaseNotesUrl = "kept";
        ASSERT_TRUE(ProductDescriptionFactory().Create("ABC", "soft", c.localVersion, c.element, out));
        ExpectSameFields(out, c.expected);
        // A successful creation logs nothing on the description channel.
        EXPECT_TRUE(log.Messages().empty());
    }
}

// The full element with one key changed (a JSON value) or removed (nullptr).
pt::ptree Variant(const std::string& key, const char* jsonValue)
{
    pt::ptree element = Json(fullElement);
    // ptree::erase removes direct children by key and does not follow a dotted path, so dropping
    // the href removes the whole links subtree.
    if (key == "links.product_page.href" && jsonValue == nullptr) {
        element.erase("links");
    } else if (jsonValue == nullptr) {
        element.erase(key);
    } else {
        // Wrapping the value in an object lets any JSON form, such as a number or an empty string,
        // become the node read_json would build; put_child follows the dotted path and replaces or
        // creates the node there.
        const pt::ptree value = Json(std::string("{\"v\": ") + jsonValue + "}");
        element.put_child(key, value.get_child("v"));
    }
    return element;
}

// Each of these four keys, when absent, makes Create return false with exactly one error line.
// resources_site_link is not among them; its absence only matters when there is no href, as
// ProductPageFallback shows.
TEST(ProductDescriptionFactoryTest, RequiredKeys)
{
    for (const char* key : {"product_sku", "name", "permalink", "version"}) {
        LogCapture log({"description"});
        ProductDescription out;
        EXPECT_FALSE(ProductDescriptionFactory().Create("ABC", "soft", "1.0", Variant(key, nullptr), out)) << key;
        // ASSERT ends the test before Messages()[0] is read when the count is wrong.
        ASSERT_EQ(log.Messages("description", "error").size(), 1u) << key;
        EXPECT_EQ(log.Messages()[0],
                  std::string("Kelvora::UpdateManager::ProductDescriptionFactory::CreateNo such node (") + key + ")");
    }
}

// A request is accepted when it equals product_sku or product_id byte for byte. out.sku then holds
// the requested text, so asking for "ID-1" stores "ID-1" rather than "ABC".
TEST(ProductDescriptionFactoryTest, SkuMatching)
{
    const struct {
        const char* sku;       // asked for
        const char* productSku;
        const char* productId; // nullptr: key missing
        bool accepted;
    } cases[] = {
        {"ABC", "ABC", "ID-1", true},
        {"ID-1", "ABC", "ID-1", true},
        {"abc", "ABC", "ID-1", false}, // case-sensitive
        {"XYZ", "ABC", "ID-1", false},
        {"XYZ", "ABC", nullptr, false},
        {"", "ABC", nullptr, true},    // a missing product_id reads "" and matches an empty SKU
    };
    for (const auto& c : cases) {
        pt::ptree element = Json(fullElement);
        element.put("product_sku", c.productSku);
        if (c.productId)
            element.put("product_id", c.productId);
        else
            element.erase("product_id");
        LogCapture log({"description"});
        ProductDescription out;
        EXPECT_EQ(ProductDescriptionFactory().Create(c.sku, "soft", "1.0", element, out), c.accepted) << c.sku;
        if (c.accepted) {
            EXPECT_EQ(out.sku, c.sku);
            EXPECT_TRUE(log.Messages().empty());
        } else {
            ASSERT_EQ(log.Messages().size(), 1u);
            // The rejection is one log entry with embedded newlines: product_sku is shown as sku
            // and the request as inSKU.
            EXPECT_EQ(log.Messages()[0], std::string("Failed to find sku\n[LOG] ## sku = ") + c.productSku
                                             + "\n[LOG] ## inSKU = " + c.sku);
        }
    }
}

// The page is taken from a non-empty links.product_page.href, otherwise from resources_site_link.
// When neither is usable, Create returns false.
TEST(ProductDescriptionFactoryTest, ProductPageFallback)
{
    const struct {
        const char* name;
        pt::ptree element;
        bool accepted;
        const char* page;
    } cases[] = {
        {"href given", Json(fullElement), true, "http://h/page"},
        {"no links", Variant("links.product_page.href", nullptr), true, "http://h/site"},
        {"empty href", Variant("links.product_page.href", "\"\""), true, "http://h/site"},
        {"neither", [] {
             pt::ptree e = Variant("links.product_page.href", nullptr);
             e.erase("resources_site_link");
             return e;
         }(), false, ""},
        {"empty href, no site link", [] {
             pt::ptree e = Variant("links.product_page.href", "\"\"");
             e.erase("resources_site_link");
             return e;
         }(), false, ""},
    };
    for (const auto& c : cases) {
        ProductDescription out;
        EXPECT_EQ(ProductDescriptionFactory().Create("ABC", "soft", "1.0", c.element, out), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(out.productPage, c.page) << c.name;
        }
    }
}

// Accepted forms are a JSON number or a string holding a whole number with blanks around it.
// Fractions, signs, stray characters, an empty string, a value above 2^64-1 or a missing key all
// give 0, and Create still succeeds.
TEST(ProductDescriptionFactoryTest, SizeForms)
{
    const struct {
        const char* json; // nullptr: key missing
        uint64_t size;
    } cases[] = {
        {"123", 123},
        {"\"123\"", 123},
        {"\" 123 \"", 123},
        {"\"12abc\"", 0},
        {"\"1.5\"", 0},
        {"1.5", 0},
        {"-5", 0},
        {"\"\"", 0},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        ProductDescription out;
        // ASSERT_TRUE because no size form ever makes Create reject the element.
        ASSERT_TRUE(ProductDescriptionFactory().Create("ABC", "soft", "1.0", Variant("size", c.json), out));
        EXPECT_EQ(out.size, c.size) << (c.json ? c.json : "missing");
    }
}

// Release notes go to <folder>temp\<sku>.html, paths being built as text with backslashes; the
// tests work in a temporary current folder so that such names stay inside it.
class ReleaseNotesTest : public ::testing::Test
{
protected:
    // work is built before this body runs, and the destructor body runs before work is destroyed,
    // so relative names are resolved inside work for the whole test.
    ReleaseNotesTest()
    {
        char current[4096];
        // If getcwd fails, saved stays empty and the chdir in the destructor fails its
        // expectation.
        if (getcwd(current, sizeof current) != nullptr)
            saved = current;
        EXPECT_EQ(chdir(work.String().c_str()), 0);
    }
    ~ReleaseNotesTest() override { EXPECT_EQ(chdir(saved.c_str()), 0); }

    bool CreateWithNotes(ProductDescription& out)
    {
        // The full element plus release_notes_html; every other key keeps its accepted value.
        return ProductDescriptionFactory().Create("ABC", "soft", "1.0", Variant("release_notes_html", "\"<p>new</p>\""), out);
    }

    TempDir work;
    std::string saved;
    LogCapture log{{"description"}};
};

// With no resources folder set, Create still returns true. It logs one line, leaves the url empty
// and writes nothing.
TEST_F(ReleaseNotesTest, NoFolderSetWritesNothing)
{
    ProductDescription out;
    EXPECT_TRUE(CreateWithNotes(out));
    EXPECT_EQ(out.releaseNotesUrl, "");
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Resources Folder not yet defined"});
    EXPECT_TRUE(boost::filesystem::is_empty(work.Path()));
}

TEST_F(ReleaseNotesTest, WrittenUnderTheFolder)
{
    // Only the parent is created, because the notes folder is expected to be made by Create;
    // MissingParentWritesNothing shows that a missing parent stops the write.
    boost::filesystem::create_directory("res");
    ScopedResourcesFolder folder("res\\");
    ProductDescription out;
    EXPECT_TRUE(CreateWithNotes(out));
    EXPECT_EQ(out.releaseNotesUrl, "file://res\\temp\\ABC.html");
    EXPECT_TRUE(boost::filesystem::is_directory("res\\temp"));
    EXPECT_EQ(ReadFile("res\\temp\\ABC.html"), "<p>new</p>");
    EXPECT_TRUE(log.Messages().empty());

    // The next description of the SKU overwrites the file.
    pt::ptree element = Variant("release_notes_html", "\"<p>newer</p>\"");
    // The file name depends only on the SKU, so a later call for "ABC" writes to the same file
    // again.
    EXPECT_TRUE(ProductDescriptionFactory().Create("ABC", "soft", "1.0", element, out));
    EXPECT_EQ(ReadFile("res\\temp\\ABC.html"), "<p>newer</p>");
}

// A missing parent is silent: no log line, no url, no file, and Create still returns true.
TEST_F(ReleaseNotesTest, MissingParentWritesNothing)
{
    ScopedResourcesFolder folder("absent\\");
    ProductDescription out;
    EXPECT_TRUE(CreateWithNotes(out));
    EXPECT_EQ(out.releaseNotesUrl, "");
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_TRUE(boost::filesystem::is_empty(work.Path()));
}

TEST_F(ReleaseNotesTest, FileThatCannotBeOpenedLeavesNoUrl)
{
    boost::filesystem::create_directory("res");
    // A directory at the exact file name makes opening the file for writing fail.
    boost::filesystem::create_directory("res\\temp\\ABC.html");
    ScopedResourcesFolder folder("res\\");
    ProductDescription out;
    EXPECT_TRUE(CreateWithNotes(out));
    EXPECT_EQ(out.releaseNotesUrl, "");
    EXPECT_TRUE(log.Messages().empty());
}

TEST_F(ReleaseNotesTest, FileSystemErrorIsLoggedAndCreateGoesOn)
{
    // A name too long to be looked up makes the file-system library throw.
    const std::string longName(5000, 'n');
    ScopedResourcesFolder folder(longName + "\\");
    ProductDescription out;
    EXPECT_TRUE(CreateWithNotes(out));
    EXPECT_EQ(out.releaseNotesUrl, "");
    EXPECT_EQ(out.platformMinVersion, "6.1"); // the steps after the notes still ran
    const std::vector<std::string> lines = log.Messages("description", "error");
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 tests for a prefix; the library's message in the middle is not
    // compared.
    EXPECT_EQ(lines[0].rfind("Kelvora::UpdateManager::ProductDescriptionFactory::Create", 0), 0u);
    // The logged folder is the resources folder text with "temp" appended.
    const std::string tail = "\n[LOG] ## dest_dir = " + longName + "\\temp";
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
}

// Both slash kinds separate parts, and the result is joined with backslashes. Trailing separators
// are dropped before the last part is removed, so "C:/a/b/" gives "C:\a". A single part, or
// separators only, gives an empty result.
TEST(PathTextTest, GetDirectoryPart)
{
    const struct {
        const char* path;
        const char* directory;
    } cases[] = {
        {"C:/a/b/", "C:\\a"}, {"C:\\a\\b", "C:\\a"}, {"temp", ""}, {"\\temp", ""}, {"", ""},
        {"///", ""},          {"a/b\\c//\\", "a\\b"}, {"res\\temp", "res"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetDirectoryPart(c.path), c.directory) << c.path;
}

// Matches are replaced left to right without overlap, so "abab" with "ab" removed gives "". The
// second check shows the input string is not changed.
TEST(PathTextTest, ReplaceAll)
{
    const struct {
        const char* text;
        const char* pattern;
        const char* replacement;
        const char* result;
    } cases[] = {
        {"a//b", "/", "\\", "a\\\\b"},
        {"aaa", "a", "aa", "aaaaaa"}, // replacements are not searched again
        {"abab", "ab", "", ""},
        {"xyz", "q", "r", "xyz"},
        {"", "/", "\\", ""},
        {"abc", "", "-", "abc"},      // an empty pattern changes nothing
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        EXPECT_EQ(ReplaceAll(text, c.pattern, c.replacement), c.result) << c.text << " / " << c.pattern;
        EXPECT_EQ(text, c.text);
    }
}

} // namespace
} // namespace UpdateManager
} // namespace Kelvora
