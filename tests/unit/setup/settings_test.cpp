/*
 * Checks how one value of a configuration file turns into an integer, a boolean and a list of
 * texts, and which value a key gets when it is repeated, null or missing. The fixture writes a
 * small file, reads it with ReadConfigFile and lays the table over the registered defaults. The
 * tests then ask for keys through GetInt, GetBool and GetStrings. The last test calls the
 * conversions directly, for values that are built by hand.
 */
#include "setup/settings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "config/configFile.h"
#include "config/tempDir.h"
#include "config/valueText.h"
#include "setup/settingsTable.h"

namespace {

using namespace testing_support;
using Strings = std::vector<std::string>;

// Each row is a file and one key; the three readers' results are checked together, so every
// row covers one "value found" line of the coercion table for all readers.
struct Case {
    std::string_view name;
    // The extension picks the format; properties files are accepted as .properties, .props and
    // .prop.
    std::string_view file;
    std::string_view content;
    std::string_view key;
    // Texts are read with their base prefix: "0x2328" is 9000 and "010" is octal 8, while "09" is
    // no octal number and gives 0. Fractions are cut towards zero, so 9000.9 gives 9000 and -1.5
    // gives -1. What does not fit into 64 bits gives 0.
    std::int64_t wantInt;
    // For integers the format decides: 9000 is true from YAML and HCL, but even 1 is false from
    // JSON and TOML. Texts such as "1", "T" and "true" are true; "yes" and "tRue" are not.
    bool wantBool;
    // A single text is split at white space, Unicode spaces included, but not at commas. List
    // elements stay whole, so "a b" is one name, and an element that is null, a list or a table
    // becomes an empty text and keeps its place. Floats are written without an exponent: 1.5e-7
    // gives 0.00000015.
    Strings wantStrings;
};

// A null counts as not set: "port:", "port: ~" and a JSON null all show the default 8844. An empty
// text, a list or a table counts as set, hides the default and gives 0 and false. A plain 0 is
// likewise a real value and not a missing one.
const Case cases[] = {
    // YAML
    {"yaml integer", "a.yml", "port: 9000\n", "port", 9000, true, {"9000"}},
    {"yaml integer 0", "a.yml", "port: 0\n", "port", 0, false, {"0"}},
    {"yaml quoted 9000", "a.yml", "port: \"9000\"\n", "port", 9000, false, {"9000"}},
    {"yaml quoted hex", "a.yml", "port: \"0x2328\"\n", "port", 9000, false, {"0x2328"}},
    {"yaml quoted octal", "a.yml", "port: '010'\n", "port", 8, false, {"010"}},
    {"yaml quoted signed", "a.yml", "port: \"-0X1f\"\n", "port", -31, false, {"-0X1f"}},
    {"yaml quoted +12", "a.yml", "port: \"+12\"\n", "port", 12, false, {"+12"}},
    {"yaml quoted with space", "a.yml", "port: \" 12\"\n", "port", 0, false, {"12"}},
    {"yaml quoted 09", "a.yml", "port: \"09\"\n", "port", 0, false, {"09"}},
    {"yaml quoted 1_000", "a.yml", "port: \"1_000\"\n", "port", 0, false, {"1_000"}},
    {"yaml quoted 0b1", "a.yml", "port: \"0b1\"\n", "port", 0, false, {"0b1"}},
    {"yaml quoted beyond 64 bits",
     "a.yml",
     "port: \"9223372036854775808\"\n",
     "port",
     0,
     false,
     {"9223372036854775808"}},
    {"yaml float", "a.yml", "port: 9000.9\n", "port", 9000, false, {"9000.9"}},
    {"yaml negative float", "a.yml", "port: -1.5\n", "port", -1, false, {"-1.5"}},
    {"yaml large float", "a.yml", "port: 1e21\n", "port", 0, false, {"1000000000000000000000"}},
    {"yaml small float", "a.yml", "port: 1.5e-7\n", "port", 0, false, {"0.00000015"}},
    {"yaml infinity", "a.yml", "port: .inf\n", "port", 0, false, {"+Inf"}},
    {"yaml nothing after the colon", "a.yml", "port:\n", "port", 8844, true, {"8844"}},
    {"yaml ~", "a.yml", "port: ~\n", "port", 8844, true, {"8844"}},
    {"yaml empty quoted text", "a.yml", "port: \"\"\n", "port", 0, false, {}},
    {"yaml list holding 1", "a.yml", "port: [1]\n", "port", 0, false, {"1"}},
    {"yaml table", "a.yml", "port: {a: 1}\n", "port", 0, false, {}},
    {"yaml true", "a.yml", "port: true\n", "port", 1, true, {"true"}},
    {"yaml plain no", "a.yml", "managementProtect: no\n", "managementProtect", 0, false, {"false"}},
    {"yaml plain off",
     "a.yml",
     "managementProtect: off\n",
     "managementProtect",
     0,
     false,
     {"false"}},
    {"yaml quoted yes",
     "a.yml",
     "managementProtect: \"yes\"\n",
     "managementProtect",
     0,
     false,
     {"yes"}},
    {"yaml number 1", "a.yml", "managementProtect: 1\n", "managementProtect", 1, true, {"1"}},
    {"yaml text T", "a.yml", "managementProtect: T\n", "managementProtect", 0, true, {"T"}},
    {"yaml text tRue",
     "a.yml",
     "managementProtect: tRue\n",
     "managementProtect",
     0,
     false,
     {"tRue"}},
    {"yaml two names in one text",
     "a.yml",
     "allowedHostnames: localhost 10.0.0.1\n",
     "allowedHostnames",
     0,
     false,
     {"localhost", "10.0.0.1"}},
    {"yaml commas do not separate",
     "a.yml",
     "allowedHostnames: a,b\n",
     "allowedHostnames",
     0,
     false,
     {"a,b"}},
    {"yaml Unicode white space",
     "a.yml",
     "allowedHostnames: \"\\ta\\u00a0\\u2003b\\n \\u3000\"\n",
     "allowedHostnames",
     0,
     false,
     {"a", "b"}},
    {"yaml blank text", "a.yml", "allowedHostnames: \" \\t \"\n", "allowedHostnames", 0, false, {}},
    {"yaml plain localhost",
     "a.yml",
     "allowedHostnames: localhost\n",
     "allowedHostnames",
     0,
     false,
     {"localhost"}},
    {"yaml empty list", "a.yml", "allowedHostnames: []\n", "allowedHostnames", 0, false, {}},
    {"yaml list of 10 and true",
     "a.yml",
     "allowedHostnames: [10, true]\n",
     "allowedHostnames",
     0,
     false,
     {"10", "true"}},
    {"yaml list elements",
     "a.yml",
     "allowedHostnames: [\"a b\", ~, [x], {y: 1}, 1.5]\n",
     "allowedHostnames",
     0,
     false,
     {"a b", "", "", "", "1.5"}},
    // JSON
    {"json number", "a.json", "{\"port\": 9000}", "port", 9000, false, {"9000"}},
    {"json number 1", "a.json", "{\"managementProtect\": 1}", "managementProtect", 1, false, {"1"}},
    {"json fraction", "a.json", "{\"port\": 0.5}", "port", 0, false, {"0.5"}},
    {"json beyond 64 bits",
     "a.json",
     "{\"port\": 1e300}",
     "port",
     0,
     false,
     {"1" + std::string(300, '0')}},
    {"json text", "a.json", "{\"port\": \"0x10\"}", "port", 16, false, {"0x10"}},
    {"json true",
     "a.json",
     "{\"managementProtect\": true}",
     "managementProtect",
     1,
     true,
     {"true"}},
    {"json null", "a.json", "{\"port\": null}", "port", 8844, true, {"8844"}},
    {"json list",
     "a.json",
     "{\"allowedHostnames\": [\"a\", 1, null, false]}",
     "allowedHostnames",
     0,
     false,
     {"a", "1", "", "false"}},
    {"json object", "a.json", "{\"port\": {\"a\": 1}}", "port", 0, false, {}},
    // TOML
    {"toml integer", "a.toml", "port = 9000\n", "port", 9000, false, {"9000"}},
    {"toml integer 1", "a.toml", "managementProtect = 1\n", "managementProtect", 1, false, {"1"}},
    {"toml float", "a.toml", "port = 9000.9\n", "port", 9000, false, {"9000.9"}},
    {"toml text", "a.toml", "port = \"010\"\n", "port", 8, false, {"010"}},
    {"toml boolean",
     "a.toml",
     "managementProtect = false\n",
     "managementProtect",
     0,
     false,
     {"false"}},
    {"toml date", "a.toml", "port = 1979-05-27\n", "port", 0, false, {"1979-05-27"}},
    {"toml list",
     "a.toml",
     "allowedHostnames = [\"a\", 10, 2.5]\n",
     "allowedHostnames",
     0,
     false,
     {"a", "10", "2.5"}},
    {"toml table", "a.toml", "[port]\na = 1\n", "port", 0, false, {}},
    // HCL
    {"hcl integer", "a.hcl", "port = 9000\n", "port", 9000, true, {"9000"}},
    {"hcl integer 0", "a.hcl", "managementProtect = 0\n", "managementProtect", 0, false, {"0"}},
    {"hcl float", "a.hcl", "port = 9000.9\n", "port", 9000, false, {"9000.9"}},
    {"hcl text", "a.hcl", "port = \"0x2328\"\n", "port", 9000, false, {"0x2328"}},
    {"hcl boolean", "a.hcl", "managementProtect = true\n", "managementProtect", 1, true, {"true"}},
    {"hcl list",
     "a.hcl",
     "allowedHostnames = [\"a\", 10]\n",
     "allowedHostnames",
     0,
     false,
     {"a", "10"}},
    {"hcl block", "a.hcl", "port {\n  a = 1\n}\n", "port", 0, false, {}},
    // Java properties: every value is text.
    {"properties number", "a.properties", "port=9000\n", "port", 9000, false, {"9000"}},
    {"properties 1", "a.props", "managementProtect=1\n", "managementProtect", 1, true, {"1"}},
    {"properties true",
     "a.prop",
     "managementProtect = true\n",
     "managementProtect",
     0,
     true,
     {"true"}},
    {"properties yes",
     "a.properties",
     "managementProtect yes\n",
     "managementProtect",
     0,
     false,
     {"yes"}},
    {"properties names",
     "a.properties",
     "allowedHostnames=a  b\n",
     "allowedHostnames",
     0,
     false,
     {"a", "b"}},
    {"properties empty value", "a.properties", "port=\n", "port", 0, false, {}},
};

// The directory belongs to the fixture, so each test has its own. Within a loop many rows share a
// name such as a.yml, which works because Load reads a file before the next row writes it.
class SettingsFromFile : public ::testing::Test {
protected:
    setup::Settings Load(std::string_view name, std::string_view content) {
        const auto table = config::ReadConfigFile(dir_.Write(name, content));
        // The message is evaluated only if the check fails, so error() is not called on a table
        // that was read.
        EXPECT_TRUE(table) << table.error().message;
        setup::Settings settings;
        // After a failed read an empty table stands in, because the outcome then holds no table to
        // dereference.
        settings.SetFileLayer(table ? *table : config::Table{});
        // The defaults come after the file layer here and before it in other tests. Both orders
        // have to give the same result, with the file's value on top.
        setup::RegisterSettingDefaults(settings);
        return settings;
    }

    TempDir dir_;
};

TEST_F(SettingsFromFile, CoercionInEveryFormat) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three readers are asked of the same store, so a row also shows that one stored value
        // serves each of them.
        const setup::Settings settings = Load(c.file, c.content);
        EXPECT_EQ(settings.GetInt(c.key), c.wantInt);
        EXPECT_EQ(settings.GetBool(c.key), c.wantBool);
        EXPECT_EQ(settings.GetStrings(c.key), c.wantStrings);
    }
}

TEST_F(SettingsFromFile, KeysIgnoreLetterCaseAndTheLastVariantWins) {
    struct Row {
        std::string_view file;
        std::string_view content;
        std::int64_t want;
    };
    // The last entry in the file wins, whatever its letter case. Some rows have the larger number
    // or the capitalised key first, so a rule such as "largest wins" or "lower case wins" would
    // fail. YAML may even repeat the very same key.
    const Row rows[] = {
        {"a.yml", "Port: 1\n", 1},
        {"a.yml", "PORT: 1\n", 1},
        {"a.yml", "port: 1\nPort: 2\n", 2},
        {"a.yml", "Port: 2\nport: 1\n", 1},
        {"a.yml", "port: 1\nport: 2\n", 2},
        {"a.json", "{\"PORT\": 1, \"port\": 2, \"Port\": 3}", 3},
        {"a.toml", "port = 2\nPort = 1\n", 1},
        {"a.toml", "Port = 2\nport = 1\n", 1},
        {"a.hcl", "PORT = 1\nport = 2\n", 2},
        {"a.properties", "port=1\nPORT=2\n", 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.content);
        const setup::Settings settings = Load(r.file, r.content);
        EXPECT_EQ(settings.GetInt("port"), r.want);
        // The key asked for ignores letter case too, not just the one in the file.
        EXPECT_EQ(settings.GetInt("PoRt"), r.want);
    }
}

TEST_F(SettingsFromFile, DefaultsAndUnreadKeys) {
    // The port inside "nested" must not be taken for the top-level one, so port still shows its
    // default.
    const setup::Settings settings = Load("a.yml", "other: 1\nnested:\n  port: 1\n");
    EXPECT_EQ(settings.GetInt("port"), 8844);
    EXPECT_EQ(settings.GetInt("pingInterval"), 10);
    EXPECT_EQ(settings.GetInt("logLevel"), 3);
    EXPECT_TRUE(settings.GetBool("managementProtect"));
    EXPECT_EQ(settings.GetStrings("allowedHostnames"), (Strings{"127.0.0.1", "localhost"}));
    EXPECT_EQ(settings.GetInt("other"), 1);
    // A key with neither a file value nor a default reads as zero, false or an empty list, and not
    // as an error.
    EXPECT_EQ(settings.GetInt("unknown"), 0);
    EXPECT_FALSE(settings.GetBool("unknown"));
    EXPECT_TRUE(settings.GetStrings("unknown").empty());
}

TEST(Coercion, ValuesNoFileCanHold) {
    using config::Format;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(setup::ToInt(D(nan)), 0);
    // -2^63 is the smallest 64-bit integer and is exact as a double, so it has to convert.
    EXPECT_EQ(setup::ToInt(D(-9223372036854775808.0)), std::numeric_limits<std::int64_t>::min());
    // 2^63 is one past the largest 64-bit integer. That largest value rounds up to 2^63 as a
    // double, so a range check has to exclude the limit itself; casting it would be undefined.
    EXPECT_EQ(setup::ToInt(D(9223372036854775808.0)), 0);
    EXPECT_EQ(setup::ToStrings(D(nan)), Strings{"NaN"});
    // The sign of a negative zero is kept in the text.
    EXPECT_EQ(setup::ToStrings(D(-0.0)), Strings{"-0"});
    // The format outweighs the number: a TOML 5 is false, while an HCL -1 is true because it is
    // not zero.
    EXPECT_FALSE(setup::ToBool(I(5, Format::Toml)));
    EXPECT_TRUE(setup::ToBool(I(-1, Format::Hcl)));
    // The byte 0xff is not valid UTF-8 and is kept as it is. The bytes c2 a0 are a no-break space
    // and separate like the plain one.
    EXPECT_EQ(setup::ToStrings(S("\xff \xc2\xa0x")), (Strings{"\xff", "x"}));
}

}  // namespace
