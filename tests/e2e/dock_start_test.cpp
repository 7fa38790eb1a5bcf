// `dock start`: the real launcher against a scripted dock, and a background
// start of the workspace server stand-in when no dock answers. The full
// retry counts run through the command's function with a recording sleep.
#include <gtest/gtest.h>

#include "dock/requests.h"
#include "dock/start.h"
#include "dock_fixture.h"
#include "platform/process.h"
#include "support/http_fixtures.h"
#include "support/links.h"

namespace tovik::test {
namespace {

using namespace dockfix;

std::vector<std::string> start_words(const Sandbox& box, std::vector<std::string> extra) {
    std::vector<std::string> words = {"dock", "-c", box.cache.string(), "start"};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

TEST(DockStart, LaunchesIntoARunningDockAndPrintsTheWorkspaceAddress) {
    Sandbox box;
    write_file(box.root / "request.json",
               R"({"shipId":"s-1","b":{"y":[1e2,-0.5],"x":"\u00e9\n"},"a":true,"a":false})");
    ScriptedDock dock(box.cache, R"({
        "GET /ships": [{"status": 204}],
        "POST /ships/launch": [{"status": 409, "body": "already"}],
        "GET /ships/s-1": [{"status": 200,
                            "body": "{\"extra\":1,\"workspaceHost\":\"10.0.0.5\",\"workspacePort\":40000}"}]})");
    // A dead proxy in the environment: loopback requests must not use it.
    auto r =
        run(tovik_exe,
            start_words(box, {"--version", "7.1", "--request-file", (box.root / "request.json").string()}),
            box.options({{"TOVIK_LOG", "trace"}, {"http_proxy", "http://127.0.0.1:9"}}));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("Workspace address: 10.0.0.5:40000\n")) << r.out;
    EXPECT_EQ(r.out.find("tok-3141"), std::string::npos);  // the token, at every level

    const auto requests = dock.requests();
    ASSERT_EQ(requests.size(), 3u);  // nothing but the dock was asked
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["target"], "/ships");
    EXPECT_EQ(requests[1]["target"], "/ships/launch");
    EXPECT_EQ(requests[1]["body"],
              "{\"a\":false,\"b\":{\"x\":\"\xc3\xa9\\n\",\"y\":[100.0,-0.5]},\"shipId\":\"s-1\"}");
    EXPECT_EQ(header(requests[1], "Tovik-CSRF-Token"), "tok-3141");
    EXPECT_EQ(header(requests[0], "Tovik-CSRF-Token"), std::nullopt);
    EXPECT_EQ(requests[2]["target"], "/ships/s-1");
    EXPECT_TRUE(box.recorded().is_null());  // no server started
    EXPECT_FALSE(fs::exists(box.cache / "artifacts"));
}

TEST(DockStart, RefusesRequestsWithoutAStringShipId) {
    Sandbox box;
    struct Case {
        std::string request;
        std::string error;
    };
    const Case cases[] = {
        {R"({"shipId":7})", "Launch ship request doesn't contain shipId"},
        {R"([{"shipId":"x"}])", "Launch ship request doesn't contain shipId"},
        {R"({"id":"x"})", "Launch ship request doesn't contain shipId"},
        {R"({"shipId":"a"} {"shipId":"b"})", "The request is not a valid JSON"},
        {"\xEF\xBB\xBF{\"shipId\":\"a\"}", "The request is not a valid JSON"},
        {"", "The request is not a valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RunOptions options = box.options();
        options.stdin_data = c.request;  // no --request-file: standard input
        auto r = run(tovik_exe, start_words(box, {"--version", "1"}), options);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(plain(r.out).find("Error while handling dock subcommand error=" + c.error + "\n"),
                  std::string::npos)
            << r.out;
        // Piped input gets no word about a terminal.
        EXPECT_EQ(r.err.find("Reading"), std::string::npos) << r.err;
    }
    // What is wrong in the request, and where: in words, not the JSON
    // library's exception name.
    RunOptions options = box.options();
    options.stdin_data = "{bad\n";
    auto bad = run(tovik_exe, start_words(box, {"--version", "1"}), options);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err,
              "  caused by: Failed to read JSON: line 1, column 2: syntax error while parsing object key - "
              "invalid literal; last read: '{b'; expected string literal\n");
    auto missing = run(tovik_exe, start_words(box, {"--request-file", (box.root / "none.json").string()}),
                       box.options());
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(plain(missing.out).find("error=Failed to open the request file\n"), std::string::npos)
        << missing.out;
}

TEST(DockStart, StartsAWorkspaceServerInTheBackgroundWhenNoDockAnswers) {
    Sandbox box;
    RunOptions options = box.options({{"STANDIN_DOCK_DELAY", "1.5"}, {"STANDIN_LIFETIME", "30"}});
    options.stdin_data = R"({"shipId":"bg-1"})";
    std::vector<std::string> words = start_words(box, {"--version", "3.0"});
    for (const auto& w : box.artefact_options()) words.push_back(w);
    auto r = run(tovik_exe, words, options);

    const auto record = box.recorded();
    ASSERT_FALSE(record.is_null()) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(record["args"],
              nlohmann::json({"-Dtovik.fsdaemon=" + fs::canonical(box.fsd / "fsdaemon").string(),
                              "@argfile.txt", "--noDefaultWorkspace"}));
    EXPECT_EQ(record["cwd"], fs::canonical(box.workspace).string());
    for (const char* handle : {"stdin", "stdout", "stderr"})
        EXPECT_EQ(record[handle], e2e::null_device) << handle;
    EXPECT_EQ(read_file(box.workspace / "argfile.txt"), "-Dtovik.backend.useEmbedded=false\n-cp lib\n");
    const std::string address = read_file(box.cache / "dock.address");
    EXPECT_EQ(r.out, "Workspace address: " + address + "\n");
#ifndef _WIN32
    // Otherwise it ends by itself after its lifetime.
    (void)run("/bin/kill", {std::to_string(record["pid"].get<long>())});
#endif
}

#ifdef _WIN32
// A host that ends its job with the session (remote shells, CI runners):
// the background server leaves the caller's job where the job allows it,
// and is started inside it (and ends with it) where it does not. (Wine
// keeps a job's limits but answers every question about them with none,
// so there no job allows leaving it, and only the second case can be shown.)
TEST(DockStart, TheBackgroundServerLeavesTheCallersJobWhereTheJobAllowsIt) {
    for (const bool allowed : {true, false}) {
        if (allowed && under_wine()) continue;
        SCOPED_TRACE(allowed ? "breakaway allowed" : "breakaway not allowed");
        Sandbox box;
        RunOptions options = box.options({{"STANDIN_DOCK_DELAY", "0.2"}, {"STANDIN_LIFETIME", "15"}});
        options.stdin_data = R"({"shipId":"job-1"})";
        options.job_kills_on_close = true;
        options.job_allows_breakaway = allowed;
        std::vector<std::string> words = start_words(box, {"--version", "3.0"});
        for (const auto& w : box.artefact_options()) words.push_back(w);
        auto r = run(tovik_exe, words, options);  // the job is closed when it returns
        EXPECT_EQ(r.exit_code, 0) << r.out;
        const auto record = box.recorded();
        ASSERT_FALSE(record.is_null()) << r.out;
        const auto pid = record["pid"].get<std::uint64_t>();
        bool running = true;
        for (int i = 0; i < 50 && running; ++i) {
            std::this_thread::sleep_for(100ms);
            running = platform::process_image(pid).has_value();
        }
        EXPECT_EQ(running, allowed);
    }
}
#endif

// A broken setting ends the command before anything is asked or started:
// an unreadable extra CA file never makes a running dock look absent (its
// probe is plain http on loopback, which needs no CA file anyway), and a
// switch that says neither on nor off is never taken for "off".
TEST(DockStart, ASettingsErrorStartsNothing) {
    Sandbox box;
    ScriptedDock dock(box.cache,
                      R"({"GET /ships": [{"status": 200}], "POST /ships/launch": [{"status": 200}]})");
    const std::pair<std::string, std::string> broken_settings[] = {
        {"TOVIK_EXTRA_CA_CERTS", (box.root / "missing.pem").string()},
        {"TOVIK_PRUNE_ARTEFACTS", "sometimes"},
        {"TOVIK_USE_SYSTEM_CA", "maybe"},
    };
    for (const auto& [name, value] : broken_settings) {
        SCOPED_TRACE(name);
        RunOptions options = box.options({{name, value}});
        options.stdin_data = R"({"shipId":"s"})";
        std::vector<std::string> words = start_words(box, {"--version", "3.0"});
        for (const auto& w : box.artefact_options()) words.push_back(w);
        auto r = run(tovik_exe, words, options);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        const std::string out = plain(r.out);
        const auto error = out.find("error=");
        ASSERT_NE(error, std::string::npos) << r.out;
        EXPECT_NE(out.find(name, error), std::string::npos) << r.out;
        EXPECT_TRUE(dock.requests().empty());
        EXPECT_TRUE(box.recorded().is_null());  // no second server
    }

    ScopedEnv broken({{"TOVIK_EXTRA_CA_CERTS", (box.root / "missing.pem").string()}});
    EXPECT_TRUE(dock::dock_is_up(box.cache));
}

// Any answer below 400 is a dock there; a redirect is not followed.
TEST(DockStart, TheDockIsUpOnlyWhenShipsAnswersBelow400) {
    struct Case {
        std::optional<std::string> script;  // nothing: no dock
        bool up;
    };
    const Case cases[] = {{R"({"GET /ships": [{"status": 204}]})", true},
                          {R"({"GET /ships": [{"status": 302}]})", true},
                          {R"({"GET /ships": [{"status": 399}]})", true},
                          {R"({"GET /ships": [{"status": 400}]})", false},
                          {R"({"GET /ships": [{"status": 500}]})", false},
                          {R"({"GET /ships": [{"status": 404}]})", false},
                          {std::nullopt, false}};
    for (const auto& c : cases) {
        Sandbox box;
        std::optional<ScriptedDock> dock;
        if (c.script) dock.emplace(box.cache, *c.script);
        EXPECT_EQ(dock::dock_is_up(box.cache), c.up) << c.script.value_or("no dock");
    }
    // An address nobody listens on.
    Sandbox box;
    const HeldPort nobody;
    write_file(box.cache / "dock.address", "127.0.0.1:" + std::to_string(nobody.port()));
    EXPECT_FALSE(dock::dock_is_up(box.cache));
}

// The whole command in-process, with a scripted dock and the sleeps recorded.
struct RetryCase {
    std::string name;
    std::string script;
    std::string error;  // empty: success
    std::vector<double> sleeps;
    std::size_t launches;
};

TEST(DockStart, RetriesTheLaunchAndTheAddressQuerySixTimesEach) {
    const RetryCase cases[] = {
        {"launch refused six times",
         R"({"GET /ships": [{"status": 200}], "POST /ships/launch": [{"status": 500, "body": "boom"}]})",
         "Failed to launch ship. Response status: 500, text: boom",
         {1, 2, 4, 8, 16},
         6},
        {"launch accepted at the third attempt",
         R"({"GET /ships": [{"status": 200}],
             "POST /ships/launch": [{"status": 503}, {"status": 400}, {"status": 200}],
             "GET /ships/s": [{"status": 200, "body": "{\"workspaceHost\":\"h\",\"workspacePort\":-1}"}]})",
         "",
         {1, 2},
         3},
        {"address never known",
         R"({"GET /ships": [{"status": 200}], "POST /ships/launch": [{"status": 200}],
             "GET /ships/s": [{"status": 404, "body": "unknown"}]})",
         "Failed to get workspace address. Response status: 404, text: unknown",
         {1, 2, 4, 8, 16},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        ScriptedDock dock(box.cache, c.script);
        write_file(box.root / "request.json", R"({"shipId":"s"})");
        cli::DockStartArgs args;
        args.artefacts.version = "1";
        args.request_file = (box.root / "request.json").string();
        std::vector<double> sleeps;
        Status status =
            dock::run_dock_start(box.cache, args, [&](const http::Wait& w) { sleeps.push_back(w.seconds); });
        EXPECT_EQ(status.ok() ? std::string() : status.error().message(), c.error);
        EXPECT_EQ(sleeps, c.sleeps);
        std::size_t launches = 0;
        for (const auto& request : dock.requests()) launches += request["target"] == "/ships/launch";
        EXPECT_EQ(launches, c.launches);
    }
}

TEST(DockStart, DockAnswersAreCheckedStrictly) {
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {R"({"workspaceHost":"h","workspacePort":40000.0})", "workspacePort is not present in response"},
        {R"({"workspaceHost":"h","workspacePort":"40000"})", "workspacePort is not present in response"},
        {R"({"workspaceHost":"h","workspacePort":9223372036854775808})",
         "workspacePort is not present in response"},
        {R"({"workspaceHost":5,"workspacePort":1})", "workspaceHost is not present in response"},
        {R"(["workspaceHost"])", "workspaceHost is not present in response"},
        {R"({"workspaceHost":"h")", "Workspace responded with an invalid JSON"},
        // Printed as it came, the host must be a name or an address.
        {R"({"workspaceHost":"h\n  hint: run x","workspacePort":1})",
         "workspaceHost is neither a host name nor an IP address: \"h\\n  hint: run x\""},
        {R"({"workspaceHost":"\u001b[2J\u009b31mh","workspacePort":1})",
         "workspaceHost is neither a host name nor an IP address: \"\\u{1b}[2J\\u{9b}31mh\""},
        {R"({"workspaceHost":"h:1","workspacePort":1})",
         "workspaceHost is neither a host name nor an IP address: \"h:1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Sandbox box;
        const std::string script =
            R"({"GET /ships": [{"status": 200}], "POST /ships/launch": [{"status": 200}],)"
            R"("GET /ships/s": [{"status": 200, "body": )" +
            nlohmann::json(c.body).dump() + "}]}";
        ScriptedDock dock(box.cache, script);
        write_file(box.root / "request.json", R"({"shipId":"s"})");
        cli::DockStartArgs args;
        args.artefacts.version = "1";
        args.request_file = (box.root / "request.json").string();
        Status status = dock::run_dock_start(box.cache, args, [](const http::Wait&) {});
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message(), c.error);
    }
}

}  // namespace
}  // namespace tovik::test
