// The dock's token stays on this machine: dock requests go only to a
// loopback address and follow no redirect, against real servers on
// loopback, run in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "dock/requests.h"
#include "dock/stop.h"
#include "support/files.h"
#include "support/http_fixtures.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tovik::test {
namespace {

// A server that records every request and the token it carried.
class Witness {
public:
    Witness()
        : server_([this](httplib::Server& s) {
              auto note = [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard guard(lock_);
                  seen_.push_back(req.method + " " + req.path + " " +
                                  req.get_header_value("Tovik-CSRF-Token"));
                  res.status = 200;
                  res.set_content(R"({"workspaceHost":"elsewhere","workspacePort":1})", "application/json");
              };
              s.Get(R"(/.*)", note);
              s.Post(R"(/.*)", note);
          }) {}
    int port() const { return server_.port(); }
    std::vector<std::string> seen() const {
        std::lock_guard guard(lock_);
        return seen_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> seen_;
    LoopbackHttpServer server_;
};

class DockLoopback : public ::testing::Test {
protected:
    ScopedEnv env_{no_proxy_variables()};
    TempDir cache_;
    Witness witness_;
    const http::Sleep no_sleep_ = [](const http::Wait&) {};

    void publish(const std::string& address) {
        write_file(cache_ / "dock.address", address);
        write_file(cache_ / "dock.csrftoken", "tok-secret");
    }
    Status stop() { return dock::run_dock_stop(cache_.path(), cli::DockStopArgs{"s"}, no_sleep_); }
};

// Every 3xx is the dock's answer (to GET /ships, one that says a dock is
// there): the Location is never visited and the token never re-sent.
TEST_F(DockLoopback, RedirectsAreAnswersNotFollowed) {
    const std::string elsewhere = "http://127.0.0.1:" + std::to_string(witness_.port());
    std::atomic<int> asked{0};
    LoopbackHttpServer dock([&](httplib::Server& s) {
        auto redirect = [&](const httplib::Request& req, httplib::Response& res) {
            ++asked;
            res.status = req.method == "GET" ? 302 : 307;
            res.set_header("Location", elsewhere + req.path);
            res.set_content("moved", "text/plain");
        };
        s.Get(R"(/.*)", redirect);
        s.Post(R"(/.*)", redirect);
    });
    publish("127.0.0.1:" + std::to_string(dock.port()));

    EXPECT_TRUE(dock::dock_is_up(cache_.path()));  // an answer below 400: a dock is there
    Status launched = dock::launch_ship(cache_.path(), R"({"shipId":"s"})");
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().message(), "Failed to launch ship. Response status: 307, text: moved");
    auto address = dock::workspace_address(cache_.path(), "s");
    ASSERT_FALSE(address.ok());
    EXPECT_EQ(address.error().message(),
              "Failed to get workspace address. Response status: 302, text: moved");
    Status stopped = stop();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(), "Failed to shutdown ship. Response status: 307, text: moved");

    EXPECT_EQ(asked, 1 + 1 + 1 + dock::shutdown_attempts);
    EXPECT_TRUE(witness_.seen().empty());
}

// An address of another machine is refused before anything is sent, by
// every dock request; names under localhost are loopback and are asked.
TEST_F(DockLoopback, OnlyLoopbackAddressesAreAsked) {
    std::vector<std::string> foreign = {"192.0.2.1:9", "[2001:db8::1]:9", "localhost.example:9"};
    // A name that this machine resolves to 127.0.0.1, yet no loopback
    // spelling: were it asked, the witness would see the token.
    if (const std::string name = proxied_loopback_name(); !name.empty())
        foreign.push_back(name + ":" + std::to_string(witness_.port()));
    for (const std::string& address : foreign) {
        SCOPED_TRACE(address);
        publish(address);
        EXPECT_FALSE(dock::dock_is_up(cache_.path()));
        Status launched = dock::launch_ship(cache_.path(), R"({"shipId":"s"})");
        ASSERT_FALSE(launched.ok());
        EXPECT_NE(launched.error().message().find("is not a loopback address"), std::string::npos)
            << launched.error().message();
        EXPECT_TRUE(launched.error().has_kind(ErrorKind::not_sent));
        EXPECT_FALSE(dock::workspace_address(cache_.path(), "s").ok());
        // Not a dock that is gone: `dock stop` fails.
        Status stopped = stop();
        ASSERT_FALSE(stopped.ok());
        EXPECT_NE(stopped.error().message().find("is not a loopback address"), std::string::npos);
    }
    EXPECT_TRUE(witness_.seen().empty());

    for (const std::string host : {"127.0.0.1", "dock.localhost", "LOCALHOST."}) {
        SCOPED_TRACE(host);
        publish(host + ":" + std::to_string(witness_.port()));
        EXPECT_TRUE(dock::launch_ship(cache_.path(), R"({"shipId":"s"})").ok());
    }
    EXPECT_EQ(witness_.seen(), std::vector<std::string>(3, "POST /ships/launch tok-secret"));
}

}  // namespace
}  // namespace tovik::test
