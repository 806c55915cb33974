/*
 * Checks the table of settings from two sides: what ReadSettings returns or stops with for given
 * file values, and whether the README describes the same rows. The ReadSettings tests fill a new
 * store with defaults and usually a file layer, then compare either single fields or the whole
 * error message and status. The README tests cut one section out by its heading, pull the keys
 * from it and hold them against SettingTable(). The README is opened through the macro
 * SWITCHBOARD_README, which the build has to define.
 */
#include "setup/settingsTable.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/settings.h"

namespace {

using Strings = std::vector<std::string>;

// The settings read with every default under the file layer TABLE.
setup::Outcome<setup::ServerSettings> readWith(const config::Table& table) {
    // A new store for each call, so that no file value of one case is still there in the next.
    setup::Settings store;
    setup::RegisterSettingDefaults(store);
    store.SetFileLayer(table);
    return setup::ReadSettings(store);
}

// The integer carries a format because the boolean reader depends on it: a YAML 1 reads as true, a
// JSON 1 as false.
config::Value integer(std::int64_t n) {
    return config::Value{config::Integer{n, config::Format::Yaml}};
}

config::Value text(std::string s) {
    return config::Value{std::move(s)};
}

// Each generic check of the table's rows as start-up words it, and of several faults the one
// of the earliest row.
TEST(ReadSettings, StopsWithTheRowsMessage) {
    struct Case {
        std::string_view name;
        config::Table file;
        std::string message;
    };
    // Each numeric case with a single fault lies one past its bound, such as 65536 against 65535
    // or 0 against 1. The adminAddress cases also set adminPort, and the heartbeatInterval and
    // redisDatabase cases redisAddress, since those rows are skipped otherwise. An address is
    // split at white space and joined again with single spaces before it is quoted. In the last
    // case hookOrder is written last yet reported, so table order decides and not the order of the
    // file.
    const Case cases[] = {
        {"at least, with an upper bound worded apart",
         {{"pingInterval", integer(0)}},
         "pingInterval must be a whole number of seconds of at least 1, got 0\n"},
        {"at most, worded apart",
         {{"pingInterval", integer(315360001)}},
         "pingInterval must be a whole number of seconds of at most 315360000, got 315360001\n"},
        {"no upper bound",
         {{"hookConnectionsPerHost", integer(0)}},
         "hookConnectionsPerHost must be a whole number of at least 1, got 0\n"},
        {"both bounds, in seconds",
         {{"shutdownGracePeriod", integer(-1)}},
         "shutdownGracePeriod must be a whole number of seconds from 0 to 315360000, got -1\n"},
        {"both bounds",
         {{"adminPort", integer(65536)}},
         "adminPort must be a whole number from 0 to 65535, got 65536\n"},
        {"a choice",
         {{"logFormat", text("xml")}},
         "logFormat must be \"text\" or \"json\", got \"xml\"\n"},
        {"an address that is a name",
         {{"adminPort", integer(9000)}, {"adminAddress", text("localhost")}},
         "adminAddress must be one IP address, got \"localhost\"\n"},
        {"an address of two fields",
         {{"adminPort", integer(9000)}, {"adminAddress", text(" ::1  127.0.0.1 ")}},
         "adminAddress must be one IP address, got \"::1 127.0.0.1\"\n"},
        {"shared-mode range",
         {{"redisAddress", text("127.0.0.1:6379")}, {"heartbeatInterval", integer(3601)}},
         "heartbeatInterval must be a whole number of seconds from 1 to 3600, got 3601\n"},
        {"shared-mode lower bound",
         {{"redisAddress", text("127.0.0.1:6379")}, {"redisDatabase", integer(-1)}},
         "redisDatabase must be a whole number of at least 0, got -1\n"},
        {"an extra check across two keys",
         {{"tlsKeyFile", text("key.pem")}},
         "tlsCertificateFile and tlsKeyFile must be set together\n"},
        {"the earliest row of several",
         {{"adminPort", integer(-1)}, {"logFormat", text("xml")}, {"hookOrder", text("fifo")}},
         "hookOrder must be \"any\" or \"subscriber\", got \"fifo\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = readWith(c.file);
        // Ends the test at once when a case reads without error, because error() below needs a
        // failed outcome.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.message);
        EXPECT_EQ(read.error().status, 2);
    }
}

// Settings that only matter with another one are neither read nor checked without it.
TEST(ReadSettings, RowsThatApplyOnlyWithAnother) {
    // The values -1, 0 and "not an address" would each stop start-up if their rows applied, so a
    // successful read shows that the checks were skipped.
    auto read = readWith({{"redisDatabase", integer(-1)},
                          {"heartbeatInterval", integer(0)},
                          {"nodeName", text("a")},
                          {"adminAddress", text("not an address")}});
    ASSERT_TRUE(read) << read.error().message;
    // The fields stay at zero or empty and do not take the registered defaults: heartbeatInterval
    // is 0 here, but 1 once redisAddress is set.
    EXPECT_EQ(read->redisDatabase, 0);
    EXPECT_EQ(read->heartbeatInterval, 0);
    EXPECT_EQ(read->nodeName, "");
    EXPECT_EQ(read->adminAddress, "");

    // A port for the admin side makes the adminAddress row apply, and its default then comes
    // through.
    auto admin = readWith({{"adminPort", integer(9000)}});
    ASSERT_TRUE(admin) << admin.error().message;
    EXPECT_EQ(admin->adminAddress, "127.0.0.1");
}

// The shared-mode settings as ReadSettings reads them: the address split into host and port, or
// start-up stopped with status 2.
TEST(ReadSettings, RedisAddress) {
    struct Case {
        std::string_view name;
        std::string address;
        std::string host;  // empty: start-up stops
        std::int64_t port;
    };
    // The brackets only keep the colons of an IPv6 address apart from the port, so the host comes
    // out as ::1. The port has to be a number up to its last character and within range: 6379x and
    // 70000 both stop start-up.
    const Case cases[] = {
        {"absent keeps the single-node mode", "", "", 0},
        {"name and port", "redis.example:6380", "redis.example", 6380},
        {"IPv6 in brackets", "[::1]:6379", "::1", 6379},
        {"no port", "127.0.0.1", "", 0},
        {"port out of range", "127.0.0.1:70000", "", 0},
        {"port with trailing text", "127.0.0.1:6379x", "", 0},
        {"no host", ":6379", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setup::Settings store;
        setup::RegisterSettingDefaults(store);
        // The port is set because the node name made up for a missing nodeName ends with it, which
        // the last check of the loop relies on.
        store.SetFileLayer({{"redisAddress", config::Value{c.address}},
                            {"port", config::Value{config::Integer{9000}}}});
        auto read = setup::ReadSettings(store);
        // The empty address has to be handled before the empty host: both have no host in the
        // table, but an empty address reads well and a bad one stops.
        if (c.address.empty()) {
            ASSERT_TRUE(read);
            EXPECT_EQ(read->redisAddress, "");
            continue;
        }
        if (c.host.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message,
                      "redisAddress must be host:port, got " + c.address + "\n");
            EXPECT_EQ(read.error().status, 2);
            continue;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(read->redisHost, c.host);
        EXPECT_EQ(read->redisPort, c.port);
        // Neither heartbeatInterval nor nodeName is in the file layer, so these checks see the
        // default of 1 and a name filled in by ReadSettings. Only the end of that name is fixed
        // here.
        EXPECT_EQ(read->heartbeatInterval, 1);
        EXPECT_FALSE(read->nodeName.empty());
        EXPECT_TRUE(read->nodeName.ends_with(":9000"));
    }
}

// hookOrder as ReadSettings reads it: "any" (also empty) or "subscriber", exactly; anything
// else stops start-up with status 2.
TEST(ReadSettings, HookOrder) {
    struct Case {
        std::string_view name;
        std::string value;
        std::optional<setup::HookOrder> read;  // none: start-up stops
    };
    const Case cases[] = {
        {"any", "any", setup::HookOrder::Any},
        {"empty", "", setup::HookOrder::Any},
        {"subscriber", "subscriber", setup::HookOrder::Subscriber},
        {"another letter case", "Subscriber", std::nullopt},
        {"another word", "fifo", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setup::Settings store;
        setup::RegisterSettingDefaults(store);
        // The key is in lower case on purpose. It is still found, and the message still spells it
        // hookOrder, while the letter case of the value does count.
        store.SetFileLayer({{"hookorder", config::Value{c.value}}});
        auto read = setup::ReadSettings(store);
        if (!c.read) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message,
                      "hookOrder must be \"any\" or \"subscriber\", got \"" + c.value + "\"\n");
            EXPECT_EQ(read.error().status, 2);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->hookOrder, *c.read);
    }
    // With no file layer at all the default has to give the same order as an empty text.
    setup::Settings defaults;
    setup::RegisterSettingDefaults(defaults);
    auto read = setup::ReadSettings(defaults);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->hookOrder, setup::HookOrder::Any);
}

// The README's sections as one text each, from a "## " or "### " heading to the next.
std::string readmeSection(std::string_view heading) {
    std::ifstream in(SWITCHBOARD_README);
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and so do not compile
    // in a function that returns a string.
    EXPECT_TRUE(in) << SWITCHBOARD_README;
    std::string line;
    std::string section;
    bool inside = false;
    while (std::getline(in, line)) {
        // A heading of any level ends the section, so the text of a "## " section stops at its
        // first "### ". A line of sample code that starts with "#" would end it too.
        if (line.starts_with("#")) {
            if (inside) {
                break;
            }
            // The whole line has to equal the heading, with its "#" signs and without trailing
            // blanks.
            inside = line == heading;
            continue;
        }
        if (inside) {
            // The line break is put back so that callers can split the section into lines again or
            // turn the breaks into spaces.
            section += line + "\n";
        }
    }
    EXPECT_FALSE(section.empty()) << heading;
    return section;
}

// The names in backticks of TEXT, in order.
Strings quotedNames(std::string_view text) {
    Strings names;
    // Backticks are paired from left to right, and a last one without a partner is dropped. The
    // next search starts behind the closing backtick, or that one would be taken for an opening
    // one.
    for (std::size_t open = text.find('`'); open != std::string_view::npos;) {
        const std::size_t close = text.find('`', open + 1);
        if (close == std::string_view::npos) {
            break;
        }
        names.emplace_back(text.substr(open + 1, close - open - 1));
        open = text.find('`', close + 1);
    }
    return names;
}

// What the README's default column says of ROW's default: the number, the boolean, the texts
// in backticks, or "none" for an empty text that nothing else fills.
void expectDocumentedDefault(const setup::SettingRow& row, std::string_view cell) {
    SCOPED_TRACE(std::string(row.key) + ": " + std::string(cell));
    if (const auto* i = row.fallback.Get<config::Integer>()) {
        const std::string n = std::to_string(i->value);
        // A unit or remark may follow the number after a space. For a default of 10 the cells "10"
        // and "10 seconds" pass, but "100" does not.
        EXPECT_TRUE(cell == n || cell.starts_with(n + " "));
    } else if (const auto* b = row.fallback.Get<bool>()) {
        EXPECT_EQ(cell, *b ? "true" : "false");
    } else if (const auto* list = row.fallback.Get<config::List>()) {
        std::string want;
        // Get gives a pointer that is followed without a test, so the items of a default list have
        // to be texts. They are joined with a comma and a space, each in its own backticks.
        for (const config::Value& item : *list) {
            want += (want.empty() ? "`" : ", `") + *item.Get<std::string>() + "`";
        }
        EXPECT_EQ(cell, want);
    } else if (const auto* s = row.fallback.Get<std::string>(); s && !s->empty()) {
        EXPECT_EQ(cell, "`" + *s + "`");
    } else if (row.fill == nullptr) {
        // A row with a fill gets its value elsewhere, so the wording of its cell is left
        // unchecked.
        EXPECT_TRUE(cell.starts_with("none"));
    }
}

// The README's configuration table has one line per row of the table of settings (in an order
// of its own), each with its default.
TEST(SettingTable, ReadmeConfigurationTable) {
    std::istringstream lines(readmeSection("## Configuration"));
    Strings keys;
    std::string line;
    while (std::getline(lines, line)) {
        // Skips prose and the heading and ruler lines of the table; only lines that begin with a
        // key in backticks count.
        if (!line.starts_with("| `")) {
            continue;
        }
        // | `key` | default | meaning |
        const std::size_t keyEnd = line.find(" | ");
        const std::size_t defaultEnd = line.find(" | ", keyEnd + 3);
        // Covers both searches: without a first separator there is no second one either.
        ASSERT_NE(defaultEnd, std::string::npos) << line;
        // The key starts behind the three characters "| `" and ends before its closing backtick.
        // For a key of four letters keyEnd is 8, so substr(3, 4) takes just the key, and the
        // default starts at keyEnd + 3, which is 11.
        const std::string key = line.substr(3, keyEnd - 4);
        keys.push_back(key);
        const setup::SettingRow* row = setup::FindSetting(key);
        ASSERT_NE(row, nullptr) << key;
        // The README has to spell the key just as the row does, letter case included.
        EXPECT_EQ(row->key, key);
        expectDocumentedDefault(*row,
                                std::string_view(line).substr(keyEnd + 3, defaultEnd - keyEnd - 3));
    }
    Strings want;
    for (const setup::SettingRow& row : setup::SettingTable()) {
        want.emplace_back(row.key);
    }
    // Sorting removes the difference in order but keeps duplicates, so a key listed twice fails as
    // well as a missing or an extra one.
    std::sort(keys.begin(), keys.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
}

// The README's list of what start-up checks names the rows that can stop it, in table order.
TEST(SettingTable, ReadmeListOfStartupChecks) {
    std::string section = readmeSection("### Start-up and settings");
    // The sentence may be wrapped anywhere in the README, so line breaks become spaces before its
    // phrases are searched for.
    std::replace(section.begin(), section.end(), '\n', ' ');
    const std::size_t begin = section.find("Start-up checks ");
    const std::size_t end = section.find(", in this order", begin);
    // Also catches a missing start: a search that begins at npos finds nothing, so end is npos
    // too.
    ASSERT_NE(end, std::string::npos);
    Strings want;
    for (const setup::SettingRow& row : setup::SettingTable()) {
        if (row.Checked()) {
            want.emplace_back(row.key);
        }
    }
    // Compared unsorted, since the README promises the order. The cut from begin to end keeps out
    // names in backticks elsewhere in the section.
    EXPECT_EQ(quotedNames(std::string_view(section).substr(begin, end - begin)), want);
}

}  // namespace
