// Launching from a WSL directory. Such a working directory cannot exist on
// this host, so the flow runs through its function with a given
// working-directory text, the stand-in editor as the editor, a scripted
// dock in the default cache directory of a temporary home, and the
// back-off sleeps recorded.
#include <gtest/gtest.h>

#ifndef _WIN32  // the process environment is changed with POSIX calls

#include <cstdlib>

#include "artefact/cache_dir.h"
#include "dock/flows.h"
#include "dock/json_text.h"
#include "dock_fixture.h"

namespace tovik::test {
namespace {

using namespace dockfix;

// The process environment for one test: a temporary home, no LOCALAPPDATA.
class WslFlow : public ::testing::Test {
protected:
    void SetUp() override {
        saved_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        ::setenv("HOME", box_.home.c_str(), 1);
        ::unsetenv("LOCALAPPDATA");
        ::setenv("TOVIK_STANDIN_EDITOR_RECORD", (box_.root / "editor.json").c_str(), 1);
        cache_ = artefact::default_cache_dir(box_.home);
        fs::create_directories(cache_);
    }
    void TearDown() override {
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        ::unsetenv("TOVIK_STANDIN_EDITOR_RECORD");
    }

    Status open(const std::string& working_dir) {
        const auto editor = [] {
            return Result<platform::Command>(platform::Command{standin("editor"), {}, std::nullopt});
        };
        return dock::run_open_from_wsl(working_dir, editor, [&](double s) { sleeps_.push_back(s); });
    }

    nlohmann::json editor_record() {
        wait_for_file(box_.root / "editor.json", 10s);
        return nlohmann::json::parse(read_file(box_.root / "editor.json"));
    }

    Sandbox box_;
    fs::path cache_;
    std::vector<double> sleeps_;
    std::optional<std::string> saved_home_;
};

TEST_F(WslFlow, LaunchesTheSupervisorShipForTheDistribution) {
    ScriptedDock dock(
        cache_, R"({"GET /shipDescriptor": [{"status": 200, "body": "{\"b\":1,\"a\":{\"d\":2,\"c\":3}} "}],
                                  "POST /ships/launch": [{"status": 500, "body": "busy"}, {"status": 409}]})");
    Status status = open(R"(\\wsl$\Ubuntu\home\u\project)");
    ASSERT_TRUE(status.ok()) << status.error().full_chain();
    EXPECT_EQ(editor_record()["args"], nlohmann::json({"--noDefaultWorkspace"}));
    EXPECT_EQ(sleeps_, (std::vector<double>{1}));

    std::vector<nlohmann::json> launches;
    for (const auto& request : dock.requests())
        if (request["target"] == "/ships/launch") launches.push_back(request);
    ASSERT_EQ(launches.size(), 2u);
    std::set<std::string> ids;
    for (const auto& launch : launches) {
        EXPECT_EQ(header(launch, "Tovik-CSRF-Token"), "tok-3141");
        const std::string body = launch["body"];
        EXPECT_TRUE(body.starts_with(
            R"({"descriptor":{"a":{"c":3,"d":2},"b":1},"shipType":"SUPERVISOR","shipParams":")"))
            << body;
        auto request = dock::parse_json_text(body);
        ASSERT_TRUE(request.ok());
        auto ship_params = dock::parse_json_text((*request)["shipParams"].get<std::string>());
        ASSERT_TRUE(ship_params.ok());
        EXPECT_EQ((*ship_params)["supervisorBundle"], "tovik.wsl");
        auto supervisor = dock::parse_json_text((*ship_params)["supervisorParams"].get<std::string>());
        ASSERT_TRUE(supervisor.ok());
        EXPECT_EQ((*supervisor)["wslId"], nlohmann::json({{"id", "Ubuntu"}}));
        ids.insert((*request)["shipId"].get<std::string>());
        ids.insert((*supervisor)["workspaceId"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 4u);  // fresh ids at every attempt
}

TEST_F(WslFlow, FailsWithTheLastAttemptsError) {
    struct Case {
        std::string name;
        std::optional<std::string> script;  // nothing: no dock at all
        std::string error;
        std::size_t attempts;
    };
    const Case cases[] = {
        {"no dock", std::nullopt, "Failed to open the file: " + (cache_ / "dock.address").string(), 8},
        {"descriptor refused", R"({"GET /shipDescriptor": [{"status": 404, "body": "no"}]})",
         "Failed to get ship descriptor. Response status: 404, text: no", 8},
        {"descriptor corrupted", R"({"GET /shipDescriptor": [{"status": 200, "body": "{\"a\":"}]})",
         "Workspace returned corrupted ship descriptor", 8},
        {"launch refused", R"({"GET /shipDescriptor": [{"status": 200, "body": "{}"}],
                               "POST /ships/launch": [{"status": 403, "body": "token"}]})",
         "Failed to launch ship. Response status: 403, text: token", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps_.clear();
        std::error_code ignored;
        fs::remove(cache_ / "dock.address", ignored);
        fs::remove(cache_ / "dock-requests.jsonl", ignored);
        std::optional<ScriptedDock> dock;
        if (c.script) dock.emplace(cache_, *c.script);
        Status status = open(R"(\\wsl$\)");
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message(), c.error);
        EXPECT_EQ(sleeps_, (std::vector<double>{1, 2, 4, 8, 16, 32, 64}));
        if (dock) {
            std::size_t descriptors = 0;
            for (const auto& request : dock->requests())
                descriptors += request["target"] == "/shipDescriptor";
            EXPECT_EQ(descriptors, c.attempts);
        }
    }
}

}  // namespace
}  // namespace tovik::test

#endif
