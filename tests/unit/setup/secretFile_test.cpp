/*
 * Tests the way from a secret's file name to the key text a setting ends up with: first the path
 * is resolved, then the file is read and its trailing line ends dropped, and at the top
 * ReadSettings does both for a setting and puts the key in the settings it returns. Tests that
 * read files use their own temporary directory and fix the credentials variable first, because the
 * environment is shared by the whole process and would otherwise leak into the path lookup.
 * Refusals are compared by their full message and by status 2. The last test covers the conversion
 * of config values to text.
 */
#include "setup/secretFile.h"

#include <filesystem>
#include <tuple>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "config/tempDir.h"
#include "setup/settings.h"
#include "setup/settingsTable.h"

namespace {

using testing_support::TempDir;

// Sets CREDENTIALS_DIRECTORY (or removes it, for nullptr) while it lives.
class CredentialsDirectory {
public:
    explicit CredentialsDirectory(const char* value) {
        // Null needs its own branch, since setenv must be given a real string; an empty string
        // would set the variable rather than remove it.
        if (value != nullptr) {
            ::setenv(setup::CredentialsDirectoryVariable, value, 1);
        } else {
            ::unsetenv(setup::CredentialsDirectoryVariable);
        }
    }
    // The variable is removed, not put back to an earlier value, so an instance nested inside
    // another would end the outer one's setting too.
    ~CredentialsDirectory() { ::unsetenv(setup::CredentialsDirectoryVariable); }
    // A copy would unset the variable at its own end while the other instance still counts on it.
    CredentialsDirectory(const CredentialsDirectory&) = delete;
    CredentialsDirectory& operator=(const CredentialsDirectory&) = delete;
};

// Writes a secret file that its owner alone may read, as a key file should be.
std::string writeSecret(const TempDir& dir, std::string_view name, std::string_view content) {
    // Loops below write the same name again, and the file left by the previous round is read-only,
    // so opening it for writing would fail for an ordinary user. Removing a name that does not
    // exist is no error.
    std::filesystem::remove(dir.Path(name));
    const std::string file = dir.Write(name, content);
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    return file;
}

// The directory is passed in as an argument, so the environment plays no part here. An absolute
// name ignores it, an empty directory leaves the name as it is, and a directory's trailing slash
// is not doubled.
TEST(SecretPath, RelativeNamesGoUnderTheCredentialsDirectory) {
    EXPECT_EQ(setup::SecretPath("/etc/key", ""), "/etc/key");
    EXPECT_EQ(setup::SecretPath("/etc/key", "/run/credentials/x"), "/etc/key");
    EXPECT_EQ(setup::SecretPath("key", ""), "key");
    EXPECT_EQ(setup::SecretPath("sub/key", ""), "sub/key");
    EXPECT_EQ(setup::SecretPath("key", "/run/credentials/x"), "/run/credentials/x/key");
    EXPECT_EQ(setup::SecretPath("key", "/run/credentials/x/"), "/run/credentials/x/key");
}

TEST(ReadSecretFile, ContentWithoutTrailingLineEnds) {
    TempDir dir;
    CredentialsDirectory none(nullptr);
    struct Case {
        std::string_view content;
        std::string_view want;
    };
    // Only the run of line ends at the very end goes: "line\nline\n" loses its last byte but keeps
    // the inner one, and " key \n" keeps both blanks.
    const Case cases[] = {
        {"key", "key"},
        {"key\n", "key"},
        {"key\n\n\n", "key"},
        {"key\r\n", "key"},
        {"two words\n", "two words"},
        {"line\nline\n", "line\nline"},
        {" key \n", " key "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.content));
        const std::string file = writeSecret(dir, "secret", c.content);
        const auto secret = setup::ReadSecretFile("someKeyFile", file);
        ASSERT_TRUE(secret) << secret.error().message;
        EXPECT_EQ(*secret, c.want);
    }
}

TEST(ReadSecretFile, Stops) {
    TempDir dir;
    CredentialsDirectory none(nullptr);
    const std::string empty = dir.Write("empty", "");
    // Nothing but line ends: trimming leaves no bytes, so it must be refused just like the file of
    // zero length.
    const std::string lineFeeds = dir.Write("lineFeeds", "\n\r\n\n");
    struct Case {
        std::string path;
        std::string want;
    };
    // The empty name gives the directory itself, which can be opened but not read, hence "read" in
    // that message where the missing file has "open".
    const Case cases[] = {
        {dir.Path("gone"),
         "someKeyFile: open " + dir.Path("gone") + ": no such file or directory\n"},
        {dir.Path(""), "someKeyFile: read " + dir.Path("") + ": is a directory\n"},
        {empty, "someKeyFile: " + empty + " is empty\n"},
        {lineFeeds, "someKeyFile: " + lineFeeds + " is empty\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto secret = setup::ReadSecretFile("someKeyFile", c.path);
        ASSERT_FALSE(secret);
        EXPECT_EQ(secret.error().message, c.want);
        EXPECT_EQ(secret.error().status, 2);
    }
}

TEST(ReadSecretFile, RelativeNameReadFromTheCredentialsDirectory) {
    TempDir dir;
    writeSecret(dir, "management-key", "from-credentials\n");
    // The pointer is into a temporary string that dies with this statement; that is enough because
    // setenv copies the value.
    CredentialsDirectory credentials(dir.Path("").c_str());
    const auto secret = setup::ReadSecretFile("someKeyFile", "management-key");
    ASSERT_TRUE(secret) << secret.error().message;
    EXPECT_EQ(*secret, "from-credentials");
}

// The settings read with every default and, unless FILE is empty, the setting KEY naming FILE.
setup::Outcome<setup::ServerSettings> settingsNaming(const std::string& key,
                                                     const std::string& file) {
    setup::Settings store;
    setup::RegisterSettingDefaults(store);
    // With no file named, the file layer stays unset and the registered default applies.
    if (!file.empty()) {
        store.SetFileLayer({{key, config::Value{file}}});
    }
    return setup::ReadSettings(store);
}

// The management key as ReadSettings leaves it: none without the setting, the file's key
// with it, and a Stop for a key no header can carry.
TEST(ReadSettings, ManagementKeyFile) {
    TempDir dir;
    CredentialsDirectory none(nullptr);
    const auto settingsWith = [](const std::string& keyFile) {
        return settingsNaming("managementkeyfile", keyFile);
    };
    const auto off = settingsWith("");
    ASSERT_TRUE(off) << off.error().message;
    EXPECT_EQ(off->managementKey, "");

    // A tab or blank inside the key is accepted, and the final line feed is gone before the key is
    // checked.
    const auto on = settingsWith(writeSecret(dir, "good", "k3y with\tinner blanks\n"));
    ASSERT_TRUE(on) << on.error().message;
    EXPECT_EQ(on->managementKey, "k3y with\tinner blanks");

    const std::string unusable =
        "managementKeyFile: the key holds a control character or a blank at either end, which "
        "no Authorization header can carry\n";
    // None of these ends in a line end, so trimming rescues none. The line feed in "a\nb" is an
    // inner one, which survives the read and then counts as a control character.
    for (std::string_view content : {" lead", "trail ", "tab\t", "in\x01side", "del\x7f", "a\nb"}) {
        SCOPED_TRACE(std::string(content));
        const auto refused = settingsWith(writeSecret(dir, "bad", content));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, unusable);
        EXPECT_EQ(refused.error().status, 2);
    }
    const auto missing = settingsWith(dir.Path("gone"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "managementKeyFile: open " + dir.Path("gone") + ": no such file or directory\n");
}

// The hook signing key is any bytes the file holds but its trailing line ends; none without
// the setting.
TEST(ReadSettings, HookSigningKeyFile) {
    TempDir dir;
    CredentialsDirectory none(nullptr);
    using namespace std::string_literals;
    const std::string key = "hooksigningkeyfile";
    EXPECT_EQ(settingsNaming(key, "")->hookSigningKey, "");
    // The s suffix keeps the length, so the zero byte does not cut the text short. Of the nine
    // bytes written the last three are line ends; the six left include control bytes and blanks at
    // both ends, which the management key would be refused for.
    const auto on = settingsNaming(key, writeSecret(dir, "hook", " k\0\x01y \r\n\n"s));
    ASSERT_TRUE(on) << on.error().message;
    EXPECT_EQ(on->hookSigningKey, " k\0\x01y "s);
    // The first entry spells out its tuple type because the loop deduces the list's element type
    // from it; bare braces, as in the second, give nothing to deduce from.
    for (const auto& [name, path, message] :
         {std::tuple<std::string, std::string, std::string>{
              "missing", dir.Path("gone"),
              "hookSigningKeyFile: open " + dir.Path("gone") + ": no such file or directory\n"},
          {"only line ends", writeSecret(dir, "blank", "\n\r\n"),
           "hookSigningKeyFile: " + dir.Path("blank") + " is empty\n"}}) {
        SCOPED_TRACE(name);
        const auto refused = settingsNaming(key, path);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, message);
        EXPECT_EQ(refused.error().status, 2);
    }
}

TEST(Coercion, TextReader) {
    EXPECT_EQ(setup::ToText(config::Value{std::string(" a b ")}), " a b ");
    EXPECT_EQ(setup::ToText(config::Value{config::Integer{12}}), "12");
    EXPECT_EQ(setup::ToText(config::Value{1.5}), "1.5");
    EXPECT_EQ(setup::ToText(config::Value{true}), "true");
    // Values that are not scalars become empty text: a list is not unwrapped even when it holds a
    // single string.
    EXPECT_EQ(setup::ToText(config::Value{config::List{config::Value{std::string("a")}}}), "");
    EXPECT_EQ(setup::ToText(config::Value{config::Table{}}), "");
    EXPECT_EQ(setup::ToText(config::Value{}), "");
}

}  // namespace
