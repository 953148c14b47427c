// The filter plug-in loader with real plug-in libraries built for the test: which files of the plug-in folder are
// taken, the descriptor checks, finding and unloading, and the refusal of places other users could have written.
#include "service/FilterPlugins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "LogCapture.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

class FilterPluginsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_ProgramFolder = m_Root / "program/";
        fs::create_directories(m_ProgramFolder + "plugins");
        ::chmod(m_ProgramFolder.c_str(), 0755);
        ::chmod((m_ProgramFolder + "plugins").c_str(), 0755);
        ::setenv("TARVIK_TEST_PLUGIN_LOG", CleanupLog().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TARVIK_TEST_PLUGIN_LOG"); }

    // Copies a built form of the test plug-in into the plug-in folder under `name`.
    std::string Install(const std::string& form, const std::string& name) {
        const std::string target = Plugins() + name;
        fs::copy_file(std::string(TARVIK_TEST_PLUGIN_DIR) + form + "filter.so", target,
                      fs::copy_options::overwrite_existing);
        ::chmod(target.c_str(), 0755);
        return target;
    }
    std::string Plugins() const { return m_ProgramFolder + "plugins/"; }
    std::string CleanupLog() const { return m_Root / "cleanup.log"; }

    testsupport::TempRoot m_Root;
    testsupport::LogCapture m_Log;
    std::string m_ProgramFolder;
};

TEST_F(FilterPluginsTest, LoadsTheFilterLibrariesOfThePluginFolderOnly) {
    const std::string first = Install("alpha", "myfilter.so");
    const std::string second = Install("beta", "Second_FILTER.SO");
    Install("alpha", "other.so");
    testsupport::WriteFile(Plugins() + "filter.txt", "not a library");
    fs::create_directory(Plugins() + "dirfilter.so");

    CFilterPlugins plugins(*m_Log.Log(), m_ProgramFolder);
    EXPECT_TRUE(plugins.LoadPlugins());
    // Newest first; the names are taken as they stand.
    ASSERT_NE(plugins.First(), nullptr);
    EXPECT_EQ(plugins.First()->Path, first);
    ASSERT_NE(plugins.First()->pNext, nullptr);
    EXPECT_EQ(plugins.First()->pNext->Path, second);
    EXPECT_EQ(plugins.First()->pNext->pNext, nullptr);
    EXPECT_EQ(m_Log.Count("loading plugin : " + first + " successful"), 1);
    EXPECT_EQ(m_Log.Count("loading plugin : " + second + " successful"), 1);
    EXPECT_EQ(m_Log.Count("Error on loading plugin : " + Plugins() + "dirfilter.so "), 1);
    EXPECT_EQ(m_Log.Count("other.so"), 0);
    EXPECT_EQ(m_Log.Count("filter.txt"), 0);

    ASSERT_NE(plugins.FindPlugin("beta"), nullptr);
    EXPECT_EQ(plugins.FindPlugin("beta")->Path, second);
    EXPECT_EQ(plugins.FindPlugin("Beta"), nullptr);
    EXPECT_EQ(plugins.FindPlugin("alph"), nullptr);
    EXPECT_EQ(plugins.FindPlugin("alpha")->pInfo->InterfaceVersion, 0x10000u);

    // A second call while plug-ins are loaded does nothing.
    EXPECT_FALSE(plugins.LoadPlugins());
    EXPECT_EQ(m_Log.Count("loading plugin : " + first + " successful"), 1);

    // Unloading runs each clean-up from the front and empties the list; the list can then be filled again.
    plugins.UnloadPlugins();
    EXPECT_EQ(plugins.First(), nullptr);
    EXPECT_EQ(testsupport::ReadFile(CleanupLog()), "alpha\nbeta\n");
    EXPECT_EQ(m_Log.Count("unloading plugin : " + first + " successful"), 1);
    EXPECT_TRUE(plugins.LoadPlugins());
    plugins.ReleasePlugins();
    EXPECT_EQ(plugins.First(), nullptr);
}

TEST_F(FilterPluginsTest, DescriptorChecks) {
    struct Case {
        const char* form;
        std::string logged;  // after the path
    };
    const Case cases[] = {
        {"version2", "incorrect plugin version %s : 131072 need 65536"},
        {"nomainentry", "cannot get plugin info %s"},
        {"initfails", "can not init plugin  %s"},
        {"noexport", "can not get plugin template lib %s"},
    };
    CFilterPlugins plugins(*m_Log.Log(), m_ProgramFolder);
    for (const Case& c : cases) {
        const std::string path = Install(c.form, std::string(c.form) + "filter.so");
        EXPECT_FALSE(plugins.LoadPlugin(path.c_str())) << c.form;
        std::string line = c.logged;
        line.replace(line.find("%s"), 2, path);
        EXPECT_EQ(m_Log.Count(line), 1) << line << "\n" << m_Log.Text();
    }
    testsupport::WriteFile(Plugins() + "brokenfilter.so", "not a library");
    EXPECT_FALSE(plugins.LoadPlugin((Plugins() + "brokenfilter.so").c_str()));
    EXPECT_EQ(m_Log.Count("can not load plugin lib " + Plugins() + "brokenfilter.so"), 1);
    EXPECT_EQ(plugins.First(), nullptr);
    EXPECT_FALSE(plugins.LoadPlugins());
    // None of the refused plug-ins stayed loaded, so none was cleaned up.
    plugins.UnloadPlugins();
    EXPECT_FALSE(fs::exists(CleanupLog()));
}

// Code that other users could have put in place is never loaded.
TEST_F(FilterPluginsTest, PlacesOthersCanWriteAreRefused) {
    const std::string path = Install("alpha", "myfilter.so");
    fs::create_symlink(path, Plugins() + "linkfilter.so");
    CFilterPlugins plugins(*m_Log.Log(), m_ProgramFolder);
    EXPECT_FALSE(plugins.LoadPlugin((Plugins() + "linkfilter.so").c_str()));
    EXPECT_EQ(m_Log.Count("linkfilter.so is not a regular file"), 1);
    EXPECT_FALSE(plugins.LoadPlugin("plugins/myfilter.so"));
    EXPECT_EQ(m_Log.Count("the path is not absolute"), 1);
    fs::remove(Plugins() + "linkfilter.so");

    struct Case {
        std::string place;
        mode_t mode;
        mode_t restore;
    };
    const Case cases[] = {
        {path, 0775, 0755},
        {path, 0757, 0755},
        {m_ProgramFolder + "plugins", 0777, 0755},
        {m_ProgramFolder.substr(0, m_ProgramFolder.size() - 1), 0775, 0755},
        {m_Root.Path(), 0777, 0755},  // a folder further up
    };
    for (const Case& c : cases) {
        ::chmod(c.place.c_str(), c.mode);
        EXPECT_FALSE(plugins.LoadPlugins()) << c.place;
        EXPECT_GE(m_Log.Count(c.place + " is owned by another user or writable by group or others"), 1) << c.place;
        ::chmod(c.place.c_str(), c.restore);
    }
    // A folder that all may write but where the sticky bit keeps each one's files their own is no danger.
    ::chmod(m_Root.Path().c_str(), 01777);
    EXPECT_TRUE(plugins.LoadPlugins());
    ::chmod(m_Root.Path().c_str(), 0755);
}

}  // namespace
