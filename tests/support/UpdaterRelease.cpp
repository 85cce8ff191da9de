/*
 * Builds one product's release answer from the installer's bytes and scripts the test server with
 * it.
 */
#include "tests/support/UpdaterRelease.h"

ReleaseAnswer ReleaseOf(const std::string& sku, const std::string& link, const std::string& installer,
                        const std::string& checksum)
{
    ReleaseAnswer answer;
    answer.sku = sku;
    answer.permalink = link;
    answer.size = std::to_string(installer.size());
    // An empty checksum means the installer's own MD5, so the answer matches the file unless a
    // test passes another.
    answer.checksum = checksum.empty() ? Md5Hex(installer) : checksum;
    return answer;
}

std::string ReleaseJson(const std::string& sku, const std::string& link, const std::string& installer,
                        const std::string& checksum)
{
    return ReleaseOf(sku, link, installer, checksum).Json();
}

void ServeRelease(HttpTestServer& server, const std::string& sku, const std::string& installer,
                  const HttpTestFileOptions& options, const std::string& checksum)
{
    // The link is this server's own URL for /files/setup, the path served just after.
    server.SetAnswer(ResourcesPath(sku), HttpTestAnswer::Json(ReleaseJson(sku, server.Url("/files/setup"), installer, checksum)));
    server.ServeFile("/files/setup", installer, options);
}
