/*
 * Follows a configuration file from its path on the command line into the settings. LoadConfig
 * turns a path into a table or an error with status 2; FlagPass takes the arguments and either
 * fills the file layer or returns the reason to stop.
 */
#include "setup/setup.h"

#include <vector>

#include <gtest/gtest.h>

#include "config/tempDir.h"
#include "setup/settingsTable.h"

namespace {

using testing_support::TempDir;

TEST(LoadConfig, Stops) {
    TempDir dir;
    const std::string emptyJson = dir.Write("empty.json", "");
    struct Case {
        std::string path;
        std::string want;
    };
    // The type is judged before the file is opened: "settings" and "config.YML" do not exist, yet
    // the message is about their type. The extension has to be in lower case.
    const Case cases[] = {
        {"", "Config File \"config\" Not Found in \"[]\"\n"},
        {dir.Path("settings"), "Unsupported Config Type \"\"\n"},
        {dir.Path("config.YML"), "Unsupported Config Type \"YML\"\n"},
        {dir.Path("gone.yml"), "open " + dir.Path("gone.yml") + ": no such file or directory\n"},
        {emptyJson, "While parsing config: incomplete JSON at line 1, column 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto table = setup::LoadConfig(c.path);
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error().message, c.want);
        EXPECT_EQ(table.error().status, 2);
    }
}

TEST(LoadConfig, EmptyYamlFileHasNoKeys) {
    TempDir dir;
    // Unlike an empty JSON file, an empty YAML file is valid.
    const auto table = setup::LoadConfig(dir.Write("empty.yml", ""));
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_TRUE(table->empty());
}

TEST(FlagPass, FillsTheFileLayerOrStops) {
    TempDir dir;
    const std::string file = dir.Write("relay.toml", "Port = 9000\n");
    // Kept in a named string because the argument list below holds only views of it.
    const std::string option = "-configPath=" + file;

    setup::Settings settings;
    const std::vector<std::string_view> good{"prog", option};
    // No value means that start-up may go on.
    EXPECT_EQ(setup::FlagPass(good, settings), std::nullopt);
    setup::RegisterSettingDefaults(settings);
    EXPECT_EQ(settings.GetInt("port"), 9000);
    EXPECT_EQ(settings.GetInt("pingInterval"), 10);

    const std::vector<std::string_view> empty{"prog", "-configPath="};
    const auto stop = setup::FlagPass(empty, settings);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->message, "Config File \"config\" Not Found in \"[]\"\n");

    // A setting's name is not a flag, so -port is refused and the usage text follows.
    const std::vector<std::string_view> unknown{"prog", "-port=1"};
    const auto usage = setup::FlagPass(unknown, settings);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->message, "flag provided but not defined: -port\n" + setup::UsageText("prog"));
}

}  // namespace
