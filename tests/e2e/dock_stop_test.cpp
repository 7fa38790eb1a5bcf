// `dock stop`: the real launcher against a scripted dock.
#include <gtest/gtest.h>

#include "dock/requests.h"
#include "dock_fixture.h"
#include "platform/loopback.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tovik::test {
namespace {

using namespace dockfix;

RunResult stop(const Sandbox& box, const std::string& ship,
               std::map<std::string, std::optional<std::string>> env = {}) {
    return run(tovik_exe, {"dock", "--cache-path", box.cache.string(), "stop", "--ship-id", ship},
               box.options(env));
}

TEST(DockStop, WithoutADockThereIsNothingToStop) {
    Sandbox box;
    auto r = stop(box, "s");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");

    // A dock that no longer listens counts as stopped too.
    const HeldPort nobody;
    write_file(box.cache / "dock.address", "127.0.0.1:" + std::to_string(nobody.port()));
    write_file(box.cache / "dock.csrftoken", "t");
    auto refused = stop(box, "s");
    EXPECT_EQ(refused.exit_code, 0);
    EXPECT_EQ(refused.out, "");
}

TEST(DockStop, NeedsTheTokenFile) {
    Sandbox box;
    write_file(box.cache / "dock.address", "127.0.0.1:9");
    auto r = stop(box, "s");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(
        plain(r.out).find("error=Failed to open the file: " + (box.cache / "dock.csrftoken").string() + "\n"),
        std::string::npos)
        << r.out;
}

TEST(DockStop, PostsToTheEncodedShipWithTheToken) {
    for (int status : {200, 404}) {
        Sandbox box;
        ScriptedDock dock(box.cache, R"({"POST *": [{"status": )" + std::to_string(status) + "}]}", "tok en");
        auto r = stop(box, "a b/..", {{"TOVIK_LOG", "trace"}});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.out.find("tok en"), std::string::npos);
        const auto requests = dock.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["method"], "POST");
        EXPECT_EQ(requests[0]["target"], "/ships/a%20b%2F../shutdown");
        EXPECT_EQ(header(requests[0], "Tovik-CSRF-Token"), "tok en");
    }
}

// The dock is plain http on loopback: a broken extra CA file is no reason
// not to ask it.
TEST(DockStop, NeedsNoCaFile) {
    Sandbox box;
    ScriptedDock dock(box.cache, R"({"POST *": [{"status": 200}]})");
    auto r = stop(box, "s", {{"TOVIK_EXTRA_CA_CERTS", (box.root / "missing.pem").string()}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(dock.requests().size(), 1u);
}

// Only a dock that was asked and gave no answer counts as stopped: a request
// that could not be built or sent fails.
TEST(DockStop, FailsWhenNothingCouldBeSent) {
    struct Row {
        const char* name;
        std::string token;
        std::optional<std::string> address;  // nothing: the scripted dock's
        std::string error;
    };
    const Row rows[] = {
        {"token ending in a line break", "tok\n", std::nullopt, "Bad Header: invalid value for header"},
        {"address that is no address", "tok", "not an address", "Bad URL: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox box;
        ScriptedDock dock(box.cache, R"({"POST *": [{"status": 200}]})", row.token);
        if (row.address) write_file(box.cache / "dock.address", *row.address);
        auto r = stop(box, "s");
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(plain(r.out).find(row.error), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("tok\n"), std::string::npos);
        EXPECT_TRUE(dock.requests().empty());
    }
}

#ifndef _WIN32  // another user, as root
// With no dock running, another user listens at the address in the dock
// files and takes every connection. No dock request is sent to it: `dock
// stop` fails naming the address, and the other requests fail or find no
// dock.
TEST(DockStop, AnotherUsersListenerAtTheDockAddressGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    Sandbox box;
    const fs::path stranger_dir = box.root / "stranger";
    fs::create_directories(stranger_dir);
    fs::permissions(stranger_dir, fs::perms::all);  // writable by the other user too
    const fs::path messages = stranger_dir / "messages";
    const HeldPort held;  // until the stranger listens there
    const int port = held.port();
    BackgroundProcess stranger(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", standin("editor").string(), "--instance",
         "--secret", "-", "--messages", messages.string(), "--address", "127.0.0.1", "--port",
         std::to_string(port), "--no-pid-file"},
        box.options());
    auto reach_stranger = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto connection = platform::connect_loopback(platform::Loopback::ipv4, port, 1s);
        while (!connection && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            connection = platform::connect_loopback(platform::Loopback::ipv4, port, 1s);
        }
        return connection;
    };
    ASSERT_TRUE(reach_stranger().ok()) << "the stranger does not listen";
    write_file(box.cache / "dock.address", "127.0.0.1:" + std::to_string(port));
    write_file(box.cache / "dock.csrftoken", "tok-secret");

    auto r = stop(box, "s");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(plain(r.out).find("error=http://127.0.0.1:" + std::to_string(port) +
                                "/ships/s/shutdown: refused to send the request: the socket at the other end "
                                "of the connection to 127.0.0.1:" +
                                std::to_string(port) + " belongs to user 65534\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(dock::dock_is_up(box.cache));
    auto launched = dock::launch_ship(box.cache, R"({"shipId":"s"})");
    ASSERT_FALSE(launched.ok());
    EXPECT_TRUE(launched.error().has_kind(ErrorKind::not_sent)) << launched.error().message();
    EXPECT_FALSE(dock::workspace_address(box.cache, "s").ok());

    // What the stranger records is what reached it: a note of our own, and
    // nothing before it.
    auto probe = reach_stranger();
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(platform::send_all(*probe, "probe", 5s).ok());
    *probe = platform::TcpConnection();
    EXPECT_EQ(wait_for_content(messages), "probe\n");
}
#endif

TEST(DockStop, GivesUpAfterThreeRefusals) {
    Sandbox box;
    ScriptedDock dock(box.cache, R"({"POST /ships/s/shutdown": [{"status": 500, "body": "nope"}]})");
    auto r = stop(box, "s");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(plain(r.out).find("error=Failed to shutdown ship. Response status: 500, text: nope\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(dock.requests().size(), 3u);
}

}  // namespace
}  // namespace tovik::test
