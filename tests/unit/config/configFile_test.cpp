/*
 * Follows a configuration file from its name to a table: the extension selects the format, the
 * format selects the reader, and a failure comes back as a single message. The reading tests use
 * real files in a TempDir, because several messages come from what the system reports.
 */
#include "config/configFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/tempDir.h"
#include "config/valueText.h"

namespace {

using namespace testing_support;

// Only dots after the last slash count, so "dir.d/settings" has no extension. A leading dot does
// count, as in ".yml", and a trailing slash leaves an empty last element. Case is kept.
TEST(ExtensionOf, TakesTheLastDotOfTheLastElement) {
    struct Case {
        std::string_view path;
        std::string_view want;
    };
    const Case cases[] = {
        {"config.yml", "yml"}, {"a.b/config.YML", "YML"}, {"dir.d/settings", ""}, {"settings", ""},
        {"config.", ""},       {".yml", "yml"},           {"x.tar.toml", "toml"}, {"x.yml/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(config::ExtensionOf(c.path), c.want);
    }
}

// Matching is exact: the "YML" that ExtensionOf hands on unchanged finds no format.
TEST(FormatForExtension, EightExactLowerCaseExtensions) {
    using config::Format;
    const std::pair<std::string_view, std::optional<Format>> cases[] = {
        {"yaml", Format::Yaml},
        {"yml", Format::Yaml},
        {"json", Format::Json},
        {"toml", Format::Toml},
        {"hcl", Format::Hcl},
        {"properties", Format::Properties},
        {"props", Format::Properties},
        {"prop", Format::Properties},
        {"YML", std::nullopt},
        {"ini", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [extension, want] : cases) {
        SCOPED_TRACE(extension);
        EXPECT_EQ(config::FormatForExtension(extension), want);
    }
}

TEST(ReadConfigFile, FailureMessages) {
    TempDir dir;
    const std::string missing = dir.Path("missing.yml");
    const std::string folder = dir.Path("folder.yml");
    // The folder is named like a YAML file to get past the extension check. A directory can be
    // opened for reading, so the failure appears at the read step.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string broken = dir.Write("broken.json", "{");
    const std::string unreadable = dir.Write("secret.toml", "port = 1\n");
    ::chmod(unreadable.c_str(), 0);
    // Permission bits do not stop root, so the unreadable case has no fixed outcome there and an
    // empty want marks it to be skipped.
    const bool root = ::geteuid() == 0;

    struct Case {
        std::string path;
        std::string want;
    };
    // The first three files do not exist, yet the type is what gets reported, so the extension is
    // checked before opening. The path with a NUL needs explicit lengths, 7 for the path and 30
    // for the message, or both would be cut at the NUL.
    const Case cases[] = {
        {dir.Path("settings"), "Unsupported Config Type \"\""},
        {dir.Path("config.YML"), "Unsupported Config Type \"YML\""},
        {dir.Path("config.ini"), "Unsupported Config Type \"ini\""},
        {missing, "open " + missing + ": no such file or directory"},
        {folder, "read " + folder + ": is a directory"},
        {broken, "While parsing config: incomplete JSON at line 1, column 2"},
        {std::string("a\0b.yml", 7), std::string("open a\0b.yml: invalid argument", 30)},
        {unreadable, root ? "" : "open " + unreadable + ": permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto table = config::ReadConfigFile(c.path);
        if (c.want.empty()) {
            continue;  // root reads any file
        }
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error().message, c.want);
    }
}

TEST(ReadConfigFile, ReadsByExtension) {
    using config::Format;
    TempDir dir;
    struct Case {
        std::string_view name;
        std::string_view content;
        config::Value want;
    };
    // The kind of value reveals which reader ran: JSON gives a double, properties give strings,
    // and the others give integers tagged with their format. The three properties files also use
    // the three separators: equals sign, space and colon.
    const Case cases[] = {
        {"a.yaml", "port: 1\n", I(1, Format::Yaml)},
        {"a.yml", "port: 1\n", I(1, Format::Yaml)},
        {"a.json", "{\"port\": 1}", D(1)},
        {"a.toml", "port = 1\n", I(1, Format::Toml)},
        {"a.hcl", "port = 1\n", I(1, Format::Hcl)},
        {"a.properties", "port=1\n", S("1")},
        {"a.props", "port 1\n", S("1")},
        {"a.prop", "port: 1\n", S("1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto table = config::ReadConfigFile(dir.Write(c.name, c.content));
        ASSERT_TRUE(table) << table.error().message;
        EXPECT_EQ(*table, (config::Table{{"port", c.want}}));
    }
}

}  // namespace
