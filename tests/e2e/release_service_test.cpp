// Version resolution against the release service stand-in, a real server
// on loopback: the answers it may give and the failures they lead to.
#include <gtest/gtest.h>

#include "log/log.h"
#include "release/release.h"
#include "support/files.h"
#include "support/http_fixtures.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tovik::release {
namespace {

using test::ScopedEnv;

const std::string failure_text =
    "failed to resolve latest release version\n\n"
    "              \t- check your network and retry\n\n"
    "              \t- or, specify --version flag instead";

#ifdef _WIN32
const std::string standin = std::string(TOVIK_STANDIN_DIR) + "/standin_release_service.exe";
#else
const std::string standin = std::string(TOVIK_STANDIN_DIR) + "/standin_release_service";
#endif

// One running stand-in with the given answer, and the base URL to reach it.
struct Service {
    // Both files lie in the caller's directory, so a test can read "requests" there later. The
    // directory has to outlive the Service. Throws when the port file does not appear within ten
    // seconds, which ends the test before it can use an empty URL.
    Service(const test::TempDir& dir, std::vector<std::string> args) {
        args.insert(args.end(),
                    {"--port-file", (dir / "port").string(), "--requests-file", (dir / "requests").string()});
        process = std::make_unique<test::BackgroundProcess>(standin, args);
        if (!test::wait_for_file(dir / "port", std::chrono::seconds(10)))
            throw std::runtime_error("no stand-in");
        // The file's text goes into the URL unchanged, so it must hold the port number and nothing
        // else, not even a line break.
        base_url = "http://127.0.0.1:" + test::read_file(dir / "port");
    }
    std::unique_ptr<test::BackgroundProcess> process;
    std::string base_url;
};

struct Outcome {
    Result<WorkspaceVersion> version;
    std::string out;
};

// The resolver takes no URL: it reads the variable from this process's environment, so the
// ScopedEnv must be set before the call and stay in scope through it. Without a requested version
// the release service is asked.
Outcome resolve(const std::string& base_url, const std::optional<std::string>& requested = std::nullopt) {
    auto vars = test::no_proxy_variables();
    vars["TOVIK_RELEASE_SERVICE_URL"] = base_url;
    ScopedEnv env(vars);
    ::testing::internal::CaptureStdout();
    auto version = resolve_workspace_version(requested);
    return {std::move(version), ::testing::internal::GetCapturedStdout()};
}

// The text as the user meets it: the launcher's ERROR line ends with it.
TEST(ReleaseResolution, FailureTextIsExact) {
    // 40 characters and two line breaks, 45 and two more, then 51 make 140. The count catches a
    // tab or space lost in the indentation, which is hard to see in the literal.
    EXPECT_EQ(failure_text.size(), 140u);
    test::TempDir dir;
    test::RunOptions options;
    options.env = test::no_proxy_variables();
    options.env["HOME"] = (dir / "home").string();
    options.env["LOCALAPPDATA"] = std::nullopt;
    options.env["TOVIK_LOG"] = std::nullopt;
    const test::HeldPort nobody;  // held, so nothing listens there
    options.env["TOVIK_RELEASE_SERVICE_URL"] = "http://127.0.0.1:" + std::to_string(nobody.port());
    auto r = test::run(TOVIK_EXE, {"launch", "-c", (dir / "cache").string(), "workspace"}, options);
    EXPECT_EQ(r.exit_code, 1);
    // Only the end is compared, since the line opens with a timestamp that differs from run to
    // run.
    EXPECT_TRUE(test::plain(r.out).ends_with(
        " ERROR tovik: Error while handling launch subcommand error=" + failure_text + "\n"))
        << r.out;
}

TEST(ReleaseResolution, TakesTheSingleLatestRelease) {
    // A release may be an object or an array in the order date, type, version. Unknown fields,
    // other product codes and blanks after the closing brace are accepted too.
    const char* answers[] = {
        R"({"QRW":[{"date":"d","type":"release","version":"1.0.5"}]})",
        R"({"QRW":[{"date":"d","type":"release","version":"1.0.5","notes":[1,{"a":null}]}],"ABC":[["x","y","z"]]})",
        R"({"QRW":[["2024-05-01","eap","1.0.5"]]}  )",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        test::TempDir dir;
        Service service(dir, {"--answer", answer});
        Outcome outcome = resolve(service.base_url);
        ASSERT_TRUE(outcome.version.ok()) << outcome.version.error().full_chain();
        EXPECT_EQ(outcome.version->text, "1.0.5");
        // The name is a result of its own beside the text, so it is checked before it is read.
        ASSERT_TRUE(outcome.version->name.ok());
        EXPECT_EQ(outcome.version->name->text(), "1.0.5");
        EXPECT_EQ(
            outcome.out,
            "Workspace version automatically resolved to latest released version '1.0.5', workspace options "
            "passed after `--` must be valid for this version.\n\n");
    }
}

TEST(ReleaseResolution, EveryFailureCarriesTheResolutionText) {
    struct Case {
        std::vector<std::string> args;
        std::string cause;  // expected cause; "{base}" stands for the base URL
        // Compares just the beginning of the cause, for messages whose remainder is not spelled
        // out in the table.
        bool prefix = false;
    };
    // The ABC case with an incomplete release fails although its QRW entry is complete: the answer
    // is read as a whole before the product code is looked up.
    const Case cases[] = {
        {{"--answer", R"({"QRW":[]})"}, "no latest release found for product code QRW"},
        {{"--answer", R"({"QRW":[["a","b","1"],["a","b","2"]]})"},
         "got more than one latest release for product code QRW"},
        {{"--answer", "{}"}, "response from {base} did not contain product code QRW"},
        {{"--answer", R"({"ABC":[]})"}, "response from {base} did not contain product code QRW"},
        {{"--answer", R"({"QRW":[{"date":"d","type":"t"}]})"}, "Failed to read JSON: ", true},
        {{"--answer", R"({"QRW":[{"date":"d","type":"t","version":null}]})"}, "Failed to read JSON: ", true},
        {{"--answer", R"({"QRW":[["d","t","1"]]} trailing)"}, "Failed to read JSON: ", true},
        {{"--answer", R"({"ABC":[{"date":"d"}],"QRW":[["d","t","1"]]})"}, "Failed to read JSON: ", true},
        {{"--status", "404", "--answer", "not here"}, "{base}/products/releases?latest=true&code=QRW&", true},
        {{"--status", "500", "--answer", "{}"}, "{base}/products/releases?latest=true&code=QRW&", true},
        // Unsafe version texts are refused before the notice could print them.
        {{"--answer", R"({"QRW":[["d","t","1.0\nforged line"]]})"}, "Invalid version ", true},
        {{"--answer", R"({"QRW":[["d","t","1\u0000"]]})"}, "Invalid version ", true},
        {{"--answer", R"({"QRW":[["d","t","../.."]]})"}, "Invalid version ", true},
        {{"--answer", R"({"QRW":[["d","t","1.0\u009b2J"]]})"}, "Invalid version ", true},
        {{"--answer", R"({"QRW":[["d","t","1.0.5/workspace"]]})"}, "Invalid version ", true},
        {{"--answer", R"({"QRW":[["d","t","nul"]]})"}, "Invalid version ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        test::TempDir dir;
        Service service(dir, c.args);
        Outcome outcome = resolve(service.base_url);
        ASSERT_FALSE(outcome.version.ok());
        const ChainedError& error = outcome.version.error();
        EXPECT_EQ(error.message(), failure_text);
        ASSERT_NE(error.cause(), nullptr);
        std::string expected = c.cause;
        if (auto at = expected.find("{base}"); at != std::string::npos)
            expected.replace(at, 6, service.base_url);
        if (c.prefix)
            EXPECT_EQ(error.cause()->message().rfind(expected, 0), 0u) << error.cause()->message();
        else
            EXPECT_EQ(error.cause()->message(), expected);
        EXPECT_EQ(outcome.out, "");  // no notice on failure
    }
}

TEST(ReleaseResolution, StatusErrorNamesTheStatus) {
    test::TempDir dir;
    Service service(dir, {"--status", "404"});
    Outcome outcome = resolve(service.base_url);
    ASSERT_FALSE(outcome.version.ok());
    const std::string cause = outcome.version.error().cause()->message();
    // ": status code 404" is 17 characters long.
    EXPECT_EQ(cause.substr(cause.size() - 17), ": status code 404") << cause;
}

TEST(ReleaseResolution, UnreachableServiceIsATransportFailure) {
    const test::HeldPort nobody;
    const std::string base = "http://127.0.0.1:" + std::to_string(nobody.port());
    Outcome outcome = resolve(base);
    ASSERT_FALSE(outcome.version.ok());
    EXPECT_EQ(outcome.version.error().message(), failure_text);
    // The outer message is the same as for a bad answer, so the cause has to show that no
    // connection was made.
    EXPECT_NE(outcome.version.error().cause()->message().find(": Connection Failed: "), std::string::npos);
}

TEST(ReleaseResolution, RequestedVersionMakesNoRequest) {
    test::TempDir dir;
    // The service runs although it should not be asked: a stray request would leave the "requests"
    // file behind.
    Service service(dir, {});
    Outcome outcome = resolve(service.base_url, "1.2.3");
    ASSERT_TRUE(outcome.version.ok());
    EXPECT_EQ(outcome.version->text, "1.2.3");
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "requests"));
}

TEST(ReleaseResolution, SendsOneRequestWithTheFiveParametersAndLogsIt) {
    test::TempDir dir;
    Service service(dir, {});
    log::setup_from("tovik::data_services_client=debug");
    Outcome outcome = resolve(service.base_url);
    // The log setting outlasts the call, so it is replaced at once; later tests compare the
    // captured output exactly, and a log record in it would fail them.
    log::setup_from("");
    ASSERT_TRUE(outcome.version.ok());

    const std::string requests = test::read_file(dir / "requests");
    ASSERT_EQ(std::count(requests.begin(), requests.end(), '\n'), 1) << requests;
    // Five characters go: four for "GET " and one for the line break. "GET /x\n" has 7 characters,
    // so 2 remain, "/x".
    const std::string target = requests.substr(4, requests.size() - 5);  // after "GET ", before "\n"
    const std::string prefix = "/products/releases?latest=true&code=QRW&";
    ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
    std::vector<std::string> types;
    std::string rest = target.substr(prefix.size());
    // Splits at each '&'. For the last piece end becomes rest.size() and start one more, which
    // ends the loop. Because of the <=, a trailing '&' yields an empty entry and the comparison
    // below fails.
    for (size_t start = 0; start <= rest.size();) {
        auto end = rest.find('&', start);
        if (end == std::string::npos) end = rest.size();
        types.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    // The order of the three release types is left open, so they are sorted before comparing.
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types,
              (std::vector<std::string>{"release.type=eap", "release.type=preview", "release.type=release"}));

    const std::string line =
        "DEBUG\x1b[0m \x1b[2mtovik::data_services_client:\x1b[0m [GET] " + service.base_url + target + "\n";
    EXPECT_NE(outcome.out.find(line), std::string::npos) << outcome.out;
    // The log line comes before the notice.
    EXPECT_LT(outcome.out.find(line), outcome.out.find("Workspace version automatically resolved"));
}

// Takes about 5 s: the answer stops half-way.
TEST(ReleaseResolution, StalledAnswerIsATimeout) {
    test::TempDir dir;
    Service service(dir, {"--stall-seconds", "8"});
    Outcome outcome = resolve(service.base_url);
    ASSERT_FALSE(outcome.version.ok());
    EXPECT_EQ(outcome.version.error().message(), failure_text);
    EXPECT_TRUE(outcome.version.error().has_kind(ErrorKind::timeout));
    EXPECT_NE(outcome.version.error().cause()->message().find("timed out reading response"),
              std::string::npos);
}

}  // namespace
}  // namespace tovik::release
