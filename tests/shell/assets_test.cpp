/*
 * Pins down how a request path is matched to an embedded page file and which MIME type a file name
 * gets. Lookups run against a small table built here, so they do not depend on the real page's
 * files. Both tests are plain tables of input and expected result.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "shell/assets.hpp"

namespace {

// One path holds a space, so it can be found only if percent escapes in the request are decoded.
constexpr std::array<shell::Asset, 4> page{{
    {"index.html", "<!doctype html>"},
    {"trace.html", "blank"},
    {"font/nunito sans.woff2", "font"},
    {"lang/en.json", "{}"},
}};

} // namespace

TEST(PageAssets, RequestPathsFindTheirFiles)
{
    struct Case {
        const char* request;
        std::optional<std::string> file;
    };
    // Query and fragment are cut off: "/lang/en.json?v=3#top" finds lang/en.json. An unknown file,
    // a bare directory, a ".." step and an incomplete escape such as "%2" find nothing.
    const Case cases[] = {
        {"/", "index.html"},
        {"", "index.html"},
        {"/index.html", "index.html"},
        {"/trace.html", "trace.html"},
        {"/lang/en.json?v=3#top", "lang/en.json"},
        {"/font/nunito%20sans.woff2", "font/nunito sans.woff2"},
        {"//lang/en.json", "lang/en.json"},
        {"/lang/fr.json", std::nullopt},
        {"/lang", std::nullopt},
        {"/../index.html", std::nullopt},
        {"/font/nunito%2", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = shell::find_asset(page, c.request);
        if (c.file) {
            ASSERT_TRUE(found.has_value()) << c.request;
            EXPECT_EQ(found->path, *c.file) << c.request;
        } else {
            EXPECT_FALSE(found.has_value()) << c.request;
        }
    }
}

TEST(PageAssets, FilesAreServedWithTheirMimeType)
{
    struct Case {
        const char* path;
        const char* type;
    };
    // The ending is matched without regard to case, as slide1.PNG shows. Only the last ending
    // counts, so archive.tar.gz is judged by gz, and the dot in .hidden/file belongs to a
    // directory and is no ending.
    const Case cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"assets/index-4f2a.js", "text/javascript; charset=utf-8"},
        {"assets/index-4f2a.css", "text/css; charset=utf-8"},
        {"lang/en.json", "application/json"},
        {"blue/logo.svg", "image/svg+xml"},
        {"swiper/slide1.PNG", "image/png"},
        {"swiper/slide2.jpg", "image/jpeg"},
        {"font/nunito.woff2", "font/woff2"},
        {"LICENSE", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
        {".hidden/file", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::mime_type_for(c.path), c.type) << c.path;
    }
}
