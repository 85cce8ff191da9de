/*
 * Tests how a product's resources request path is built and how the answer to it is judged.
 * BuildResourcesPath percent-encodes type, SKU and platform into one segment each and refuses
 * empty and dot segments. The UpdateManager cases then register products against HttpTestServer
 * and check the URI it records, the status StatusOf reports and the lines LogCapture collects. The
 * ResourcesResponse cases feed parsed JSON and check validity, the kept element, the no-release
 * verdict, the locale of the total and the dump format.
 */
#include "UpdateManager/http/ResourcesResponse.h"

#include "UpdateManager/UpdateManager.h"
#include "tests/support/GroupingLocale.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LogTestSeam.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdateManagerProbe.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace Kelvora {
namespace UpdateManager {
namespace {

// Parses with boost's read_json directly rather than ReadJson, so a malformed text throws boost's
// error before any ResourcesResponse sees it.
boost::property_tree::ptree Json(const std::string& text)
{
    std::istringstream stream(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

TEST(BuildResourcesPathTest, TypeSkuAndPlatformAreOneSegmentEach)
{
    const struct {
        const char* sku;
        const char* type;
        const char* platform;
        const char* path;
    } cases[] = {
        {"ABC", "soft", "windows", "/api/resources/soft/ABC/windows/latest"},
        {"a-b.c_d~9", "soft", "windows", "/api/resources/soft/a-b.c_d~9/windows/latest"},
        {"A#B?C", "soft", "windows", "/api/resources/soft/A%23B%3FC/windows/latest"},
        {"a b/c", "soft", "windows", "/api/resources/soft/a%20b%2Fc/windows/latest"},
        {"100%", "so/ft", "win dows", "/api/resources/so%2Fft/100%25/win%20dows/latest"},
        {"%2e%2e", ".x", "...", "/api/resources/.x/%252e%252e/.../latest"},
        {"\xc3\xa9:@&=+;$,!*'()[]<>{}|\\^`\"", "soft", "windows",
         "/api/resources/soft/%C3%A9%3A%40%26%3D%2B%3B%24%2C%21%2A%27%28%29%5B%5D%3C%3E%7B%7D%7C%5C%5E%60%22/windows/latest"},
    };
    // The path puts the type before the SKU, though the SKU is passed first. Letters, digits and
    // -._~ pass as they are; every other byte becomes %XX in upper-case hex, byte by byte for
    // UTF-8, so é (C3 A9) gives %C3%A9 and '%' gives %25, which keeps "%2e%2e" from decoding to
    // "..". Only a whole "." or ".." is refused: ".x" and "..." stay plain.
    for (const auto& c : cases)
        EXPECT_EQ(BuildResourcesPath(c.sku, c.type, c.platform, "latest"), c.path) << c.sku;
}

// "", "." and ".." are no segment: a server takes them for the folder or its parent, whether
// they are encoded or not.
TEST(BuildResourcesPathTest, AnEmptyOrDotSegmentIsRefused)
{
    // Each bad value is tried in each of the three positions, and every one must throw before any
    // path is returned.
    for (const std::string bad : {"", ".", ".."}) {
        SCOPED_TRACE("\"" + bad + "\"");
        EXPECT_THROW(BuildResourcesPath(bad, "soft", "windows", "latest"), std::invalid_argument);
        EXPECT_THROW(BuildResourcesPath("ABC", bad, "windows", "latest"), std::invalid_argument);
        EXPECT_THROW(BuildResourcesPath("ABC", "soft", bad, "latest"), std::invalid_argument);
    }
}

// A product registered with a SKU or type that is no path segment is never asked for: nothing
// reaches the server (which would resolve "soft/../windows" to another resource), and the product
// gets no description, as after an invalid answer, with one error line.
TEST(ResourcesRequestTest, ASkuOrTypeThatIsNoSegmentSendsNoRequest)
{
    HttpTestServer server;
    TempDir downloads;
    UpdateManager manager("", server.Url(), platformWindows);
    ASSERT_TRUE(manager.SetDownloadDir(downloads.String()));
    // What a server would answer for the paths these would reach once resolved.
    ReleaseAnswer release;
    release.sku = "windows";
    release.permalink = server.Url("/files/setup.exe");
    release.size = "100";
    for (const std::string path : {"/api/resources/windows/latest", "/api/resources/soft/windows/latest",
                                   "/api/resources/ABC/windows/latest", "/api/resources//windows/latest"})
        server.SetAnswer(path, HttpTestAnswer::Json(release.Json()));
    // A SKU with no answer gives the status a product has after a failed request; each refused
    // product must end with that same status.
    manager.RegisterProduct("REF", "soft", "0.0"); // answered 404
    const std::string unanswered = StatusOf(manager, {"REF", "soft"});
    const struct {
        std::string sku;
        std::string type;
        std::string line;
    } cases[] = {
        {"..", "soft", "the SKU \"..\" names no path segment"},
        {".", "soft", "the SKU \".\" names no path segment"},
        {"", "soft", "the SKU \"\" names no path segment"},
        {"ABC", "..", "the type \"..\" names no path segment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.sku + "\" of \"" + c.type + "\"");
        // A fresh capture per case, so the single expected error line belongs to this registration
        // alone.
        LogCapture log({"update_manager"});
        server.ClearRequests();
        manager.RegisterProduct(c.sku, c.type, "0.0");
        EXPECT_TRUE(server.Requests().empty());
        EXPECT_EQ(StatusOf(manager, {c.sku, c.type}), unanswered);
        const std::vector<std::string> errors = log.Messages("update_manager", "error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], " Could not get product information for " + c.sku + ": " + c.line);
    }
}

// What reaches the resources server when a product is registered with a SKU that holds characters
// with a meaning in a URL: the SKU stays one segment of the path, and the product gets the answer
// published there.
TEST(ResourcesRequestTest, ASkuReachesTheServerAsOneSegment)
{
    HttpTestServer server;
    TempDir downloads;
    LogCapture log({"update_manager"});
    UpdateManager manager("", server.Url(), platformWindows);
    ASSERT_TRUE(manager.SetDownloadDir(downloads.String()));
    const struct {
        std::string sku;
        std::string sent;
    } cases[] = {
        {"A#B?C", "/api/resources/soft/A%23B%3FC/windows/latest"},
        {"a/b", "/api/resources/soft/a%2Fb/windows/latest"},
        {"100%", "/api/resources/soft/100%25/windows/latest"},
        {"%41", "/api/resources/soft/%2541/windows/latest"},
        {"x y&z=1", "/api/resources/soft/x%20y%26z%3D1/windows/latest"},
        {"\xc3\xa9t\xc3\xa9", "/api/resources/soft/%C3%A9t%C3%A9/windows/latest"},
    };
    // Every answer is set before any product is registered; each sits at its own encoded path, so
    // a SKU sent unencoded would reach no answer and miss "update needed".
    for (const auto& c : cases) {
        ReleaseAnswer release;
        release.sku = c.sku;
        release.permalink = server.Url("/files/setup.exe");
        release.size = "100";
        server.SetAnswer(c.sent, HttpTestAnswer::Json(release.Json()));
    }
    for (const auto& c : cases) {
        server.ClearRequests();
        manager.RegisterProduct(c.sku, "soft", "0.0");
        const std::vector<RecordedRequest> requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.sku;
        // The recorded URI must be the encoded form itself: "%41" goes out as %2541, not as the
        // letter A.
        EXPECT_EQ(requests[0].uri, c.sent) << c.sku;
        EXPECT_EQ(StatusOf(manager, {c.sku, "soft"}), "update needed") << c.sku;
    }
}

TEST(ResourcesResponseTest, Wrapper)
{
    const struct {
        const char* json;
        bool valid;
        const char* level;   // level of the one "update_manager" line, "" for none
        const char* message; // its message, or its beginning when it ends with '*'
        const char* name;    // "name" of the kept element when valid
    } cases[] = {
        {R"({"total": 1, "resources": [{"name": "X"}]})", true, "", "", "X"},
        {R"({"total": 2, "resources": [{"name": "X"}]})", false, "error", "Invalid resources: got 1 while total indicates 2", ""},
        {R"({"total": 2, "resources": [{"name": "X"}, {"name": "Y"}]})", true, "", "", "X"},
        {R"({"total": 0, "resources": []})", false, "warning", "Resource is empty", ""},
        {R"({"total": 3, "resources": []})", false, "warning", "Resource is empty", ""},
        {R"({"total": 0, "resources": [{"name": "X"}]})", false, "error", "Invalid resources: got 1 while total indicates 0", ""},
        {R"({"total": -1, "resources": [{"name": "X"}]})", false, "error", "Invalid resources: got 1 while total indicates -1", ""},
        {R"({"resources": [{"name": "X"}]})", false, "error", "Error in resource parsing: No such node (total)", ""},
        {R"({"total": 1})", false, "error", "Error in resource parsing: No such node (resources)", ""},
        {R"({"total": "1", "resources": [{"name": "X"}]})", true, "", "", "X"},
        {R"({"total": " 1 ", "resources": [{"name": "X"}]})", true, "", "", "X"},
        {R"({"total": "1.0", "resources": [{"name": "X"}]})", false, "error", "Error in resource parsing: *", ""},
        {R"({"total": "one", "resources": [{"name": "X"}]})", false, "error", "Error in resource parsing: *", ""},
        {R"({"total": 4294967297, "resources": [{"name": "X"}]})", false, "error", "Error in resource parsing: *", ""},
        {R"({"total": 1, "resources": {"only": {"name": "X"}}})", true, "", "", "X"},
        {R"({"total": 1, "resources": "text"})", false, "warning", "Resource is empty", ""},
    };
    // The table fixes these rules: a list is valid when it is non-empty and its size equals total,
    // and its first element is kept. An empty list is only a warning whatever the total says,
    // while a count mismatch or a missing node is an error. A string total may carry spaces but
    // must be an integer. 4294967297 is 2^32 + 1, which a 32-bit total would wrap to 1 and so
    // match the one element; it must fail instead. An object counts its children like an array,
    // and a string counts as an empty list.
    for (const auto& c : cases) {
        LogCapture log({"update_manager"});
        const ResourcesResponse response(Json(c.json));
        EXPECT_EQ(response.IsValid(), c.valid) << c.json;
        if (c.valid)
            EXPECT_EQ(response.GetResource().get<std::string>("name"), c.name) << c.json;
        else
            EXPECT_TRUE(response.GetResource().empty()) << c.json;
        const std::vector<std::string> lines = log.Messages();
        if (std::string(c.level).empty()) {
            EXPECT_TRUE(lines.empty()) << c.json;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.json;
        EXPECT_EQ(log.Messages("update_manager", c.level).size(), 1u) << c.json;
        const std::string expected = c.message;
        // A '*' ending marks a message whose tail comes from boost's conversion error, so only the
        // prefix is compared, through rfind at position 0.
        if (expected.back() == '*')
            EXPECT_EQ(lines[0].rfind(expected.substr(0, expected.size() - 1), 0), 0u) << lines[0];
        else
            EXPECT_EQ(lines[0], expected);
    }
}

// Only an empty list that its total confirms says that there is no release; any other answer
// without one is a bad answer, which says nothing of the release.
TEST(ResourcesResponseTest, AnEmptyListNamesNoRelease)
{
    const struct {
        const char* json;
        bool noRelease;
    } cases[] = {
        {R"({"total": 0, "resources": []})", true},
        {R"({"total": "0", "resources": []})", true},
        {R"({"total": 3, "resources": []})", false},
        {R"({"total": 0, "resources": "text"})", false},
        {R"({"resources": []})", false},
        {R"({"total": 0})", false},
        {R"({"total": 1, "resources": [{"name": "X"}]})", false},
    };
    // Valid lists, mismatched totals and missing parts all give false: only a total of 0, as a
    // number or a string, with an empty array gives true.
    for (const auto& c : cases) {
        LogCapture log({"update_manager"});
        EXPECT_EQ(ResourcesResponse(Json(c.json)).NamesNoRelease(), c.noRelease) << c.json;
    }
}

// A global locale that groups digits must not make "1,000" a total of a thousand.
TEST(ResourcesResponseTest, TheTotalIsReadInTheClassicLocale)
{
    // A thousand elements make "1000" match the count; if "1,000" were read in the grouping locale
    // it would equal 1000 as well and the first answer would pass.
    std::string resources;
    for (int i = 0; i < 1000; ++i)
        resources += std::string(i == 0 ? "" : ",") + "{\"name\": \"X\"}";
    const GroupingLocale grouping;
    LogCapture log({"update_manager"});
    EXPECT_FALSE(ResourcesResponse(Json("{\"total\": \"1,000\", \"resources\": [" + resources + "]}")).IsValid());
    EXPECT_TRUE(ResourcesResponse(Json("{\"total\": \"1000\", \"resources\": [" + resources + "]}")).IsValid());
}

TEST(ResourcesResponseTest, DumpWritesTheKeptElement)
{
    const ResourcesResponse response(Json(R"({"total": 1, "resources": [{"name": "X", "links": {"a": "b"}}]})"));
    StdoutCapture capture;
    response.DumpPtree();
    // Only the kept element is printed, not the total or the list. Each node is a line "+key :
    // value {" with its children one space further in, then its own "}", and the top node has an
    // empty key and value.
    EXPECT_EQ(capture.Stop(), "+ :  {\n +name : X {\n }\n +links :  {\n  +a : b {\n  }\n }\n}\n");
}

} // namespace
} // namespace UpdateManager
} // namespace Kelvora
