// Launching from a WSL directory. On POSIX hosts such a working directory
// cannot exist, so the flow runs through its function with a given
// working-directory text, the stand-in editor as the editor, a scripted
// dock in the default cache directory of a temporary home, and the
// back-off sleeps recorded. On Windows the real launcher starts from a
// \\wsl$ folder (see the end of the file).
#include <gtest/gtest.h>

#ifndef _WIN32  // the process environment is changed with POSIX calls

#include <cstdlib>

#include "dock/wsl.h"
#include "dock_fixture.h"
#include "json/json_reader.h"
#include "settings/cache_dir.h"

namespace tovik::test {
namespace {

using namespace dockfix;

// The process environment for one test: a temporary home, no LOCALAPPDATA.
class WslFlow : public ::testing::Test {
protected:
    // HOME is copied into a string before it is changed, because the pointer from getenv need not
    // survive the setenv that follows. An absent value is kept as an empty optional, since
    // building a string from a null pointer is undefined.
    void SetUp() override {
        saved_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        ::setenv("HOME", box_.home.c_str(), 1);
        ::unsetenv("LOCALAPPDATA");
        ::setenv("TOVIK_STANDIN_EDITOR_RECORD", (box_.root / "editor.json").c_str(), 1);
        // The tests put the dock files here, and the flow gets no cache path from them: it has to
        // arrive at the same directory through the environment set above. The scripted dock needs
        // the directory to exist before it starts.
        cache_ = settings::default_cache_dir(box_.home);
        fs::create_directories(cache_);
    }
    // HOME is put back and the record variable removed because the environment belongs to the
    // whole test process, so later tests would otherwise see this one's values.
    void TearDown() override {
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        ::unsetenv("TOVIK_STANDIN_EDITOR_RECORD");
    }

    // Runs the whole flow in this process. The editor callback supplies a bare command without
    // arguments, so what the record shows as arguments was added by the flow. The wait callback
    // notes the seconds and returns at once, so a full series of back-offs, 127 seconds in sum,
    // costs no time.
    Status open(const std::string& working_dir) {
        const auto editor = [] {
            return Result<platform::Command>(platform::Command{standin("editor"), {}, std::nullopt});
        };
        return dock::run_open_from_wsl(working_dir, editor,
                                       [&](const http::Wait& w) { sleeps_.push_back(w.seconds); });
    }

    nlohmann::json editor_record() {
        wait_for_file(box_.root / "editor.json", 10s);
        return nlohmann::json::parse(read_file(box_.root / "editor.json"));
    }

    Sandbox box_;
    fs::path cache_;
    // Back-off lengths in the order they were asked for. They pile up over several calls of
    // open(), so a test that calls it in a loop must clear them each time.
    std::vector<double> sleeps_;
    std::optional<std::string> saved_home_;
};

// The first launch is answered 500 and the second 409. The flow must wait one second after the
// 500, try again, and take the 409 as success, which gives two launch requests and one recorded
// sleep.
TEST_F(WslFlow, LaunchesTheSupervisorShipForTheDistribution) {
    // The descriptor comes with its keys out of order at both levels and a trailing blank, so that
    // the body check below can tell whether it was normalized or passed on as received.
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
        // This compares raw text because parsing would hide the key order: the descriptor must be
        // sorted at each level, {"b":1,"a":{"d":2,"c":3}} becoming {"a":{"c":3,"d":2},"b":1}. The
        // quote that ends the prefix shows that shipParams is a string, not an object.
        EXPECT_TRUE(body.starts_with(
            R"({"descriptor":{"a":{"c":3,"d":2},"b":1},"shipType":"SUPERVISOR","shipParams":")"))
            << body;
        // The parameters are JSON inside strings, two levels deep: the body holds shipParams as
        // text, and that text holds supervisorParams as text. Each level needs its own parse.
        auto request = tovik::read_json(body);
        ASSERT_TRUE(request.ok());
        auto ship_params = tovik::read_json((*request)["shipParams"].get<std::string>());
        ASSERT_TRUE(ship_params.ok());
        EXPECT_EQ((*ship_params)["supervisorBundle"], "tovik.wsl");
        auto supervisor = tovik::read_json((*ship_params)["supervisorParams"].get<std::string>());
        ASSERT_TRUE(supervisor.ok());
        EXPECT_EQ((*supervisor)["wslId"], nlohmann::json({{"id", "Ubuntu"}}));
        // Two attempts with a ship id and a workspace id each give four entries if all differ. An
        // id used twice would collapse in the set and leave three or fewer.
        ids.insert((*request)["shipId"].get<std::string>());
        ids.insert((*supervisor)["workspaceId"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 4u);  // fresh ids at every attempt
}

// Each case breaks a different step, and breaks it at every attempt, so the flow uses up its
// retries and returns the error of that step.
TEST_F(WslFlow, FailsWithTheLastAttemptsError) {
    struct Case {
        std::string name;
        std::optional<std::string> script;  // nothing: no dock at all
        std::string error;
        // Checked against the number of descriptor requests, so it has no effect in the case
        // without a dock.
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
        // Files left by the previous case would mislead this one: an old address points to a dock
        // that is gone, and old requests would add to the count. They must go before the new dock
        // is started.
        fs::remove(cache_ / "dock.address", ignored);
        fs::remove(cache_ / "dock-requests.jsonl", ignored);
        std::optional<ScriptedDock> dock;
        if (c.script) dock.emplace(cache_, *c.script);
        // The path stops at the share and names no distribution. The expected errors still come
        // from the dock steps.
        Status status = open(R"(\\wsl$\)");
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message(), c.error);
        // Eight attempts have seven gaps, each twice the one before, from 1 to 64 seconds. No wait
        // follows the last attempt.
        EXPECT_EQ(sleeps_, (std::vector<double>{1, 2, 4, 8, 16, 32, 64}));
        if (dock) {
            std::size_t descriptors = 0;
            // The comparison adds 0 or 1. Even when only the launch is refused the total is eight,
            // so the descriptor is fetched anew at each attempt.
            for (const auto& request : dock->requests())
                descriptors += request["target"] == "/shipDescriptor";
            EXPECT_EQ(descriptors, c.attempts);
        }
    }
}

}  // namespace
}  // namespace tovik::test

#endif

#ifdef _WIN32
// The real flow on Windows: the launcher started by the command processor in
// a folder of a \\wsl$ share. Under Wine such a share is a folder of the
// prefix (dosdevices/unc/wsl$/DISTRIBUTION), so the test makes one.
// The Windows headers depend on this order (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <process.h>
// clang-format on

#include "dock_fixture.h"
#include "platform/host.h"
#include "platform/path.h"
#include "platform/process.h"

namespace tovik::test {
namespace {

using namespace dockfix;

// The share folder for `distribution`, made under the Wine prefix; nothing
// where there is no prefix to make it in.
std::optional<fs::path> make_wsl_folder(const std::string& distribution) {
    // Wine maps drive Z: to the Unix root by default, so putting "Z:" before the Unix path of the
    // prefix makes it reachable from a Windows program.
    auto prefix = platform::get_env("WINEPREFIX");
    if (!prefix.present || !prefix.unicode || prefix.text.empty()) return std::nullopt;
    const fs::path share = platform::path_from_utf8("Z:" + prefix.text) / "dosdevices" / "unc" / "wsl$";
    std::error_code ec;
    fs::create_directories(share / distribution / "home" / "u", ec);
    if (ec) return std::nullopt;
    // The distribution's own folder is returned, not home/u inside it, so that the caller can
    // remove the whole tree.
    return share / distribution;
}

TEST(WslFromWindows, StartedInAWslFolderLaunchesTheSupervisorShip) {
    // The process id keeps runs at the same time apart, and limits the cleanup to the folder this
    // run made.
    const std::string distribution = "TovikTest" + std::to_string(::_getpid());
    const auto share = make_wsl_folder(distribution);
    if (!share) GTEST_SKIP() << "no WSL share to start from (only Wine's prefix can make one here)";
    // A destructor does the cleanup because a failing ASSERT returns from the test early. The
    // error code overload keeps remove_all from throwing out of the destructor.
    struct RemoveShare {
        fs::path path;
        ~RemoveShare() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove_share{*share};

    TempDir dir;
    // The editor goes two folders above the launcher's bin folder. None of the options set below
    // says where it is, so the test depends on this layout.
    const fs::path launcher = dir / "install" / "app" / "bin" / tovik_exe.filename();
    copy_program(tovik_exe, launcher);
    copy_program(standin("editor"), dir / "install" / platform::editor_executable_name());
    const fs::path local_app_data = dir / "local";
    const fs::path cache = local_app_data / "Ostrevane" / "Tovik";
    fs::create_directories(cache);
    ScriptedDock dock(cache, R"({"GET /shipDescriptor": [{"status": 200, "body": "{\"b\":1,\"a\":2}"}],
                                 "POST /ships/launch": [{"status": 200}]})");

    wchar_t system[MAX_PATH];
    // On success the length leaves out the terminating null, so it can be used directly to build
    // the string.
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(length, 0u);
    const fs::path cmd = fs::path(std::wstring(system, length)) / "cmd.exe";
    const std::string wsl_dir = "\\\\wsl$\\" + distribution + "\\home\\u";
    RunOptions options;
    options.env = {{"LOCALAPPDATA", platform::path_display(local_app_data)},
                   {"TOVIK_LOG", std::nullopt},
                   {"TOVIK_STANDIN_EDITOR_RECORD", platform::path_display(dir / "editor.json")}};
    // Proxy settings of the machine running the test must not affect the requests to the dock.
    for (const auto& proxy : {"http_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY"})
        options.env[proxy] = std::nullopt;
    // "&&" is an argument of its own for the command processor to interpret: the launcher starts
    // only if the folder change worked, and its exit code becomes that of the whole command. The
    // editor record checked below does not contain p1 and p2.
    auto r =
        run(cmd, {"/c", "cd", "/d", wsl_dir, "&&", platform::path_display(launcher), "p1", "p2"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const std::string editor = wait_for_content(dir / "editor.json");
    ASSERT_FALSE(editor.empty()) << r.out;
    EXPECT_EQ(nlohmann::json::parse(editor)["args"], nlohmann::json({"--noDefaultWorkspace"}));
    std::vector<nlohmann::json> launches;
    for (const auto& request : dock.requests())
        if (request["target"] == "/ships/launch") launches.push_back(request);
    ASSERT_EQ(launches.size(), 1u) << r.out;
    EXPECT_EQ(header(launches[0], "Tovik-CSRF-Token"), "tok-3141");
    const auto request = nlohmann::json::parse(launches[0]["body"].get<std::string>());
    // Parsed values are compared here, so key order plays no part, unlike in the POSIX test.
    EXPECT_EQ(request["descriptor"], nlohmann::json({{"a", 2}, {"b", 1}}));
    const auto ship_params = nlohmann::json::parse(request["shipParams"].get<std::string>());
    const auto supervisor = nlohmann::json::parse(ship_params["supervisorParams"].get<std::string>());
    EXPECT_EQ(supervisor["wslId"], nlohmann::json({{"id", distribution}}));
}

}  // namespace
}  // namespace tovik::test
#endif
