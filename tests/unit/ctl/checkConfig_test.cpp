/*
 * Writes small config files in YAML, JSON, TOML, HCL and properties form, runs ctl::CheckFile on
 * them and compares what it reports. A readable file gives a list of findings, each a key and a
 * text, which is empty when there is nothing to say; a file that cannot be read or parsed gives an
 * error with a message and a status instead. Most tests are tables of cases passed to check(),
 * which gives each case a temporary directory of its own.
 */
#include "ctl/checkConfig.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/tempDir.h"

namespace {

using ctl::Finding;
using testing_support::TempDir;

struct Case {
    std::string_view name;
    std::string_view file;  // name, its extension choosing the format
    std::string_view text;
    // Compared as a whole, so order counts: findings about single values follow the file's order,
    // and the one about a refused start comes last. An empty list means the file must pass without
    // remark.
    std::vector<Finding> want;
};

// The fatal assertion returns from this function only, so after a case that cannot be read the
// calling loop still goes on to the next.
void check(const Case& c) {
    SCOPED_TRACE(std::string(c.name) + " (" + std::string(c.file) + ")");
    TempDir dir;
    const auto findings = ctl::CheckFile(dir.Write(c.file, c.text));
    ASSERT_TRUE(findings) << findings.error().message;
    EXPECT_EQ(*findings, c.want);
}

// What the readers make of a value depends on the format it came from: the same mistakes, and
// the same harmless forms, written in each of the five.
TEST(CheckConfig, CoercionsInEachFormat) {
    // A value can earn two findings, as the start-up rules judge what was read, not what was
    // written. "-010" is read as octal, -8, and -8 then fails the minimum of 1; 1e30 is out of
    // range, read as 0, and fails likewise. 2.5 gets one finding, since the 2 it is read as is
    // allowed. "0x2328" gets none: it is plain hexadecimal for 9000. The integer 1 for a boolean
    // counts as false in TOML and JSON but is accepted in HCL.
    const Case cases[] = {
        {"all good",
         "a.yml",
         "port: 9000\npingInterval: 5\nlogLevel: 1\nmanagementProtect: no\n"
         "allowedHostnames: [localhost, 10, true]\nhookConnectionsPerHost: ~\nlogFormat: json\n",
         {}},
        {"quoted forms the readers take as meant",
         "a.yml",
         "port: \"0x2328\"\nmanagementProtect: \"true\"\nallowedHostnames: \"a b\"\n",
         {}},
        {"text for a number, quoted yes, a list for a number",
         "a.yml",
         "port: abc\nmanagementProtect: \"yes\"\nlogLevel: [1]\npingInterval: \"-010\"\n",
         {{"port", "the text \"abc\" is not a whole number; read as 0"},
          {"managementProtect", "the text \"yes\" is not a boolean; read as false"},
          {"logLevel", "a list is not a whole number; read as 0"},
          {"pingInterval", "the text \"-010\" is octal; read as -8"},
          {"pingInterval",
           "pingInterval must be a whole number of seconds of at least 1, got -8; the server "
           "would not start"}}},
        {"a fraction, a boolean for a number, a table for a list",
         "a.yml",
         "port: 9000.9\nlogLevel: true\nallowedHostnames: {a: 1}\n",
         {{"port", "9000.9 is not a whole number; read as 9000"},
          {"logLevel", "true is a boolean, not a whole number; read as 1"},
          {"allowedHostnames", "a nested table is not a list of texts; read as an empty list"}}},
        {"JSON: whole-valued floats are fine, fractions and numbers as booleans are not",
         "a.json",
         R"({"port": 9000.0, "pingInterval": 2.5, "managementProtect": 1, "logLevel": -0.0,)"
         R"( "hookConnectionsPerHost": 1e30})",
         {{"pingInterval", "2.5 is not a whole number; read as 2"},
          {"managementProtect", "1 is a number, not a boolean; read as false"},
          {"hookConnectionsPerHost", "1000000000000000000000000000000 is out of range; read as 0"},
          {"hookConnectionsPerHost",
           "hookConnectionsPerHost must be a whole number of at least 1, got 0; the server would "
           "not start"}}},
        {"JSON: a null in a list",
         "a.json",
         R"({"allowedHostnames": ["a", null]})",
         {{"allowedHostnames",
           "element 2 of the list is not a text, number or boolean; read as an empty text"}}},
        {"TOML: an integer for a boolean is false",
         "a.toml",
         "managementProtect = 1\nport = 8844\nlogFormat = \"text\"\n",
         {{"managementProtect", "1 is a TOML integer, not a boolean; read as false"}}},
        {"TOML: a port outside 0 to 65535",
         "a.toml",
         "port = 70000\n",
         {{"port", "70000 is outside 0 to 65535; the listener would not open"}}},
        {"HCL: an integer for a boolean is meant, a negative port is not",
         "a.hcl",
         "managementProtect = 1\nport = -1\n",
         {{"port", "-1 is outside 0 to 65535; the listener would not open"}}},
        {"properties: every value is text",
         "a.properties",
         "port=9000\nmanagementProtect=on\npingInterval=ten\nallowedHostnames=a b\n",
         {{"managementProtect", "the text \"on\" is not a boolean; read as false"},
          {"pingInterval", "the text \"ten\" is not a whole number; read as 0"},
          {"pingInterval",
           "pingInterval must be a whole number of seconds of at least 1, got 0; the server "
           "would not start"}}},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST(CheckConfig, KeysAndTablesTheServerDoesNotRead) {
    // Keys match without regard to case, so Port and port are one setting and the later line wins.
    // A port inside a table or block is no repeat of the outer one; the table is reported once, as
    // a whole. Only one start-up refusal is expected per file: with a bad logFormat and
    // hookConnectionsPerHost of 0 together, just the latter is named, while the last case shows
    // that the same logFormat is refused when alone.
    const Case cases[] = {
        {"unknown key, nested table, one key twice",
         "a.yml",
         "prot: 8080\nPort: 1\nredis:\n  host: x\nport: 2\n",
         {{"prot", "not a setting the server reads; ignored"},
          {"Port",
           "given again further down (as port), which is the one read; this one is ignored"},
          {"redis", "a nested table; ignored"}}},
        {"TOML tables",
         "a.toml",
         "port = 1\n[admin]\nport = 2\n",
         {{"admin", "a nested table; ignored"}}},
        {"HCL blocks",
         "a.hcl",
         "port = 1\nadmin {\n  port = 2\n}\n",
         {{"admin", "a nested table; ignored"}}},
        {"JSON objects",
         "a.json",
         R"({"port": 1, "Admin": {"port": 2}})",
         {{"Admin", "a nested table; ignored"}}},
        {"an empty YAML file", "a.yml", "", {}},
        {"a value start-up refuses",
         "a.yml",
         "logFormat: xml\nhookConnectionsPerHost: 0\n",
         {{"hookConnectionsPerHost",
           "hookConnectionsPerHost must be a whole number of at least 1, got 0; the server would "
           "not start"}}},
        {"an unknown hook order",
         "a.yml",
         "hookOrder: fifo\n",
         {{"hookOrder",
           "hookOrder must be \"any\" or \"subscriber\", got \"fifo\"; the server would not "
           "start"}}},
        {"an unknown log format",
         "a.yml",
         "logFormat: xml\n",
         {{"logFormat",
           "logFormat must be \"text\" or \"json\", got \"xml\"; the server would not start"}}},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

// Values of keys that name secrets never reach a finding; nor do values of unknown keys.
TEST(CheckConfig, SecretsAreNeverShown) {
    // The names cover several spellings: camel case, upper case with an underscore, and a plural.
    for (std::string_view key : {"managementKeyFile", "tlsKey", "redisPassword", "apiToken",
                                 "CLIENT_SECRET", "credentials"}) {
        EXPECT_TRUE(ctl::IsSecretKey(key)) << key;
    }
    // Ordinary settings must not count as secret, or their findings could not quote the value that
    // is wrong.
    for (std::string_view key : {"port", "logFormat", "allowedHostnames", "pingInterval"}) {
        EXPECT_FALSE(ctl::IsSecretKey(key)) << key;
    }
    TempDir dir;
    // One secret sits at the top level and one inside a nested table, so both ways of reporting a
    // key are tried.
    const auto findings = ctl::CheckFile(
        dir.Write("a.yml", "managementKey: s3cret-1\nredis:\n  password: s3cret-2\n"));
    ASSERT_TRUE(findings);
    // Keeps the loop below from passing on an empty list, where it would check nothing.
    ASSERT_EQ(findings->size(), 2u);
    for (const Finding& f : *findings) {
        // Both values share the stem "s3cret", so a single search finds either of them, even when
        // cut short after it.
        EXPECT_EQ(f.text.find("s3cret"), std::string::npos) << f.text;
    }
}

TEST(CheckConfig, UnreadableFilesStopAsAStartDoes) {
    TempDir dir;
    struct Unreadable {
        std::string path;
        std::string want;
    };
    // gone.yml is never written, only named. The .ini file fails on its extension, though its
    // content would do as properties. An empty JSON file is an error, whereas an empty YAML file,
    // tried above, is a config with no settings.
    const Unreadable cases[] = {
        {dir.Path("gone.yml"), "open " + dir.Path("gone.yml") + ": no such file or directory\n"},
        {dir.Write("a.ini", "port=1"), "Unsupported Config Type \"ini\"\n"},
        {dir.Write("a.json", ""), "While parsing config: incomplete JSON at line 1, column 1\n"},
    };
    for (const Unreadable& c : cases) {
        const auto findings = ctl::CheckFile(c.path);
        // Fatal, as the lines below need an error to look at. Here it ends the whole test, the
        // loop being in the test body itself.
        ASSERT_FALSE(findings) << c.path;
        // The full text is compared, including the newline at its end.
        EXPECT_EQ(findings.error().message, c.want);
        EXPECT_EQ(findings.error().status, 2);
    }
}

}  // namespace
