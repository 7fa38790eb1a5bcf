// Opening paths as a user does it: the real launcher inside an installation
// tree, with stand-in editors as the running instances and as the editor it
// starts.
#include <gtest/gtest.h>

#include <chrono>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/url.h"
#include "log/log.h"
#include "open/open_url.h"
#include "platform/host.h"
#include "platform/loopback.h"
#include "platform/path.h"
#include "platform/process.h"
#include "standins.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif
#ifdef _WIN32
// The Windows headers depend on this order (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#endif

namespace tovik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Programs carry the host's executable suffix (".exe" on Windows).
const fs::path exe_suffix = fs::path(TOVIK_EXE).extension();
const fs::path standin_editor = fs::path(TOVIK_STANDIN_DIR) / ("standin_editor" + exe_suffix.string());

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// An installation R with the editor R/Tovik and the launcher R/app/bin/tovik,
// a home directory of its own and a working directory with a space in it.
class OpenPaths : public testing::Test {
protected:
    OpenPaths() {
        copy_program(TOVIK_EXE, launcher);
        copy_program(standin_editor, editor);
        fs::create_directories(work);
        fs::create_directories(home);
    }

    RunOptions options() const {
        RunOptions o;
        // LOCALAPPDATA is absolute, so it replaces the home directory in
        // the cache path on every host.
        o.env = {{"HOME", home.string()},
                 {"LOCALAPPDATA", local_app_data.string()},
                 {"TOVIK_LOG", "info"},
                 {"TOVIK_STANDIN_EDITOR_RECORD", started.string()},
                 {"TOVIK_STANDIN_EDITOR_LINGER", std::nullopt}};
        o.cwd = work;
        return o;
    }

    fs::path proc_dir() const { return local_app_data / "Ostrevane/Tovik/proc"; }

    // A running instance of the editor program at `image`; returns once its
    // pid file is in place.
    std::unique_ptr<BackgroundProcess> start_instance(const fs::path& image, const fs::path& messages,
                                                      std::vector<std::string> extra = {},
                                                      const std::string& secret = "instance-secret") {
        std::vector<std::string> args = {"--instance", "--secret", secret, "--messages", messages.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto instance = std::make_unique<BackgroundProcess>(image, args, options());
        EXPECT_TRUE(wait_for_file(proc_dir() / std::to_string(instance->pid()), 10s));
        return instance;
    }

    // Runs the launcher; the log output comes back without colours.
    RunResult open(const std::vector<std::string>& paths, const fs::path& program) const {
        RunResult result = run(program, paths, options());
        result.out = plain(result.out);
        return result;
    }
    RunResult open(const std::vector<std::string>& paths) const { return open(paths, launcher); }

    std::string url_for(const std::vector<std::string>& paths) const {
        return open::open_url(paths, work.string());
    }

    // What the started editor recorded (empty object when it did not start).
    json started_editor() const {
        const std::string text = wait_for_content(started);
        return text.empty() ? json::object() : json::parse(text);
    }

    TempDir dir;
    const fs::path root = dir / "install root";
    const fs::path launcher = root / "app" / "bin" / ("tovik" + exe_suffix.string());
    const fs::path editor = root / platform::editor_executable_name();
    const fs::path home = dir / "home";
    const fs::path local_app_data = dir / "local app data";
    const fs::path work = dir / "work dir";
    const fs::path started = dir / "started.json";
};

TEST_F(OpenPaths, HandsThePathsToARunningInstance) {
    struct Case {
        std::string name;
        std::vector<std::string> instance_args;
        std::string secret;
    };
    const Case cases[] = {
        {"object form", {}, "plain-secret-1"},
        {"array form", {"--array-form"}, "array-secret-2"},
        {"secret with quotes and backslashes", {}, "q\"uo\\te\\\"d-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path messages = dir / (c.name + ".messages");
        auto instance = start_instance(editor, messages, c.instance_args, c.secret);

        const std::vector<std::string> paths = {"a b.txt", "sub/é&x=1"};
        RunResult result = run(launcher, paths, [&] {
            auto o = options();
            o.env["TOVIK_LOG"] = "trace";
            return o;
        }());
        EXPECT_EQ(result.exit_code, 0) << result.err;

        const auto received = lines_of(wait_for_content(messages));
        ASSERT_EQ(received.size(), 1u);
        const json message = json::parse(received[0]);
        EXPECT_EQ(received[0],
                  "{\"url\":" + json(url_for(paths)).dump() + ",\"secret\":" + json(c.secret).dump() + "}");
        EXPECT_EQ(message["secret"], c.secret);

        EXPECT_NE(result.out.find("Trying to open via socket"), std::string::npos);
        EXPECT_NE(result.out.find("Pids: "), std::string::npos);
        EXPECT_NE(result.out.find("Processing executable: " + log::debug_form(editor.string()) + " with " +
                                  std::to_string(instance->pid())),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(result.out.find("WARN"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("Launching"), std::string::npos);
        EXPECT_EQ(result.out.find(c.secret), std::string::npos) << "the secret reached the log";

        instance->stop();
        fs::remove_all(proc_dir());
    }
    EXPECT_FALSE(fs::exists(started)) << "no editor is started when an instance took the paths";
}

TEST_F(OpenPaths, TwoUsableInstancesReceiveOneMessageInTotal) {
    auto first = start_instance(editor, dir / "first.messages");
    auto second = start_instance(editor, dir / "second.messages");
    EXPECT_EQ(open({"one.txt"}).exit_code, 0);
    auto total = [&] {
        return lines_of(wait_for_content(dir / "first.messages", 0ms)).size() +
               lines_of(wait_for_content(dir / "second.messages", 0ms)).size();
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (total() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Time for a second message to arrive, were one sent.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(total(), 1u);
}

// Each case leaves the running-instance route unusable in its own way; the
// launcher then starts the editor of its installation with the same URL.
TEST_F(OpenPaths, StartsANewEditorWhenNoInstanceTakesThePaths) {
    std::vector<std::unique_ptr<BackgroundProcess>> instances;
    const fs::path other_editor = dir / "other install" / platform::editor_executable_name();
    copy_program(standin_editor, other_editor);
    const HeldPort nobody;  // held, so nothing listens there

    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string error;
        std::vector<std::string> also_logged;
        std::vector<std::string> not_logged = {};
    };
    const Case cases[] = {
        {"no proc directory", [] {}, test::missing_directory_error(), {}},
        {"only files with extensions",
         [&] {
             write_file(proc_dir() / "notes.txt", "x");
             write_file(proc_dir() / "1234.tmp", R"({"port": 1, "secret": "s"})");
         },
         "Can't find any pid files in caches/proc directory",
         {}},
        {"process that has ended",
         [&] { write_file(proc_dir() / "999999999", R"({"port": 1, "secret": "dead-secret"})"); },
         "Can't find any suitable Tovik to reuse",
         {"Pids: ", "999999999"},
         {"Processing executable", "dead-secret"}},
        {"port with no listener",
         [&] {
             instances.push_back(start_instance(editor, dir / "unused.messages",
                                                {"--no-listen", "--port", std::to_string(nobody.port())}));
         },
         "Can't find any suitable Tovik to reuse",
         {"Processing executable: " + log::debug_form(editor.string())}},
        {"instance of another installation",
         [&] { instances.push_back(start_instance(other_editor, dir / "other.messages")); },
         "Can't find any suitable Tovik to reuse",
         {" WARN", "Current exec: " + log::debug_form(launcher.string()) + " doesn't start with parent: " +
                       log::debug_form(other_editor.parent_path().string())}},
#ifndef _WIN32  // a full queue refuses at once on Windows
        // Takes about 3 s: the connect to a hung instance is bounded.
        {"instance that never accepts",
         [&] { instances.push_back(start_instance(editor, dir / "hung.messages", {"--never-accept"})); },
         "Can't find any suitable Tovik to reuse",
         {" WARN tovik: Running instance did not take the open request in time",
          "error=timed out connecting to 127.0.0.1:"}},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(proc_dir());
        fs::remove(started);
        c.setup();

        const std::vector<std::string> paths = {"readme.md"};
        RunResult result = open(paths);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.out.find("Can't open via socket due to"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("error=" + c.error + "\n"), std::string::npos) << result.out;
        for (const auto& text : c.also_logged) EXPECT_NE(result.out.find(text), std::string::npos) << text;
        for (const auto& text : c.not_logged) EXPECT_EQ(result.out.find(text), std::string::npos) << text;

        const json editor_run = started_editor();
        ASSERT_FALSE(editor_run.empty()) << result.out;
        EXPECT_EQ(editor_run["program"], editor.string());
        EXPECT_EQ(editor_run["args"], json::array({url_for(paths)}));
        EXPECT_EQ(result.out.find("Can't spawn"), std::string::npos);
        instances.clear();
    }
    EXPECT_FALSE(fs::exists(dir / "unused.messages"));
    EXPECT_FALSE(fs::exists(dir / "other.messages"));
}

// Any local user can listen at an editor's port on the loopback address the
// editor left free. Such a listener gets nothing of the message, not even a
// byte: the launcher skips it with one WARN and reaches the editor on the
// other address or, when the editor does not listen at all, starts a new
// one. The stranger is another process of the same user (every host), and
// one of another user (POSIX, as root).
class OpenPathsStranger : public OpenPaths {
protected:
    void check_strangers(bool other_user);
};

void OpenPathsStranger::check_strangers(bool other_user) {
    struct Case {
        std::string name;
        std::string editor_address;  // empty: the editor does not listen
        std::string stranger_address;
        bool other_user;
    };
    const Case cases[] = {
        {"editor on 127.0.0.1, stranger on ::1", "127.0.0.1", "::1", other_user},
        {"editor on ::1, stranger on 127.0.0.1", "::1", "127.0.0.1", other_user},
        {"editor not listening, stranger on 127.0.0.1", "", "127.0.0.1", other_user},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(proc_dir());
        fs::remove(started);
        const fs::path messages = dir / ("editor-" + std::to_string(++n) + ".messages");
        // Writable by the other user too.
        const fs::path stranger_dir = dir / ("stranger-" + std::to_string(n));
        fs::create_directories(stranger_dir);
        fs::permissions(stranger_dir, fs::perms::all);
        const fs::path stranger_messages = stranger_dir / "messages";

        // Held on both families until the editor and the stranger listen there.
        const HeldPort held;
        const int port = held.port();
        std::vector<std::string> editor_args = {"--no-listen", "--port", std::to_string(port)};
        if (!c.editor_address.empty())
            editor_args = {"--address", c.editor_address, "--port", std::to_string(port)};
        auto instance = start_instance(editor, messages, editor_args);

        std::vector<std::string> stranger_args = {
            "--instance", "--secret",         "-",      "--messages",         stranger_messages.string(),
            "--address",  c.stranger_address, "--port", std::to_string(port), "--no-pid-file"};
        fs::path stranger_program = standin_editor;
        if (c.other_user) {
            stranger_args.insert(stranger_args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                         standin_editor.string()});
            stranger_program = "/usr/bin/setpriv";
        }
        BackgroundProcess stranger(stranger_program, stranger_args, options());
        const auto stranger_at =
            c.stranger_address == "::1" ? platform::Loopback::ipv6 : platform::Loopback::ipv4;
        auto reach_stranger = [&] {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < deadline) {
                if (auto connection = platform::connect_loopback(stranger_at, port, 1s)) return connection;
                std::this_thread::sleep_for(20ms);
            }
            return platform::connect_loopback(stranger_at, port, 1s);
        };
        ASSERT_TRUE(reach_stranger().ok()) << "the stranger does not listen";

        const std::vector<std::string> paths = {"private.txt"};
        RunResult result = open(paths);
        EXPECT_EQ(result.exit_code, 0) << result.err;

        // What the stranger records is what reached it: a note of our own,
        // and nothing before it.
        auto probe = reach_stranger();
        ASSERT_TRUE(probe.ok());
        ASSERT_TRUE(platform::send_all(*probe, "probe", 5s).ok());
        *probe = platform::TcpConnection();
        EXPECT_EQ(wait_for_content(stranger_messages), "probe\n") << result.out;

        std::size_t skips = 0;
        for (const auto& line : lines_of(result.out))
            if (line.find(" WARN tovik: Skipped a listener that is not the running instance's") !=
                std::string::npos)
                ++skips;
        if (c.editor_address == "127.0.0.1") {
            // The editor's address comes first: the stranger is never asked.
            EXPECT_EQ(result.out.find("WARN"), std::string::npos) << result.out;
        } else {
#ifdef _WIN32
            const std::string owner = "belongs to process " + std::to_string(stranger.pid());
#else
            const std::string owner = c.other_user
                                          ? "belongs to user 65534"
                                          : "is not process " + std::to_string(instance->pid()) + "'s";
#endif
            EXPECT_EQ(skips, 1u) << result.out;
            EXPECT_NE(
                result.out.find("Skipped a listener that is not the running instance's pid=" +
                                std::to_string(instance->pid()) + " port=" + std::to_string(port) +
                                " reason=\"the socket at the other end of the connection to 127.0.0.1:" +
                                std::to_string(port) + " " + owner + "\"\n"),
                std::string::npos)
                << result.out;
        }
        if (c.editor_address.empty()) {
            EXPECT_FALSE(fs::exists(messages));
            const json editor_run = started_editor();
            ASSERT_FALSE(editor_run.empty()) << result.out;
            EXPECT_EQ(editor_run["args"], json::array({url_for(paths)}));
        } else {
            const auto received = lines_of(wait_for_content(messages));
            ASSERT_EQ(received.size(), 1u) << result.out;
            EXPECT_EQ(json::parse(received[0])["url"], url_for(paths));
            EXPECT_FALSE(fs::exists(started)) << "a second editor was started";
        }
        stranger.stop();
        instance->stop();
    }
}

TEST_F(OpenPathsStranger, AnotherProcessAtTheEditorsPortGetsNothing) { check_strangers(false); }

#ifndef _WIN32  // on Windows listeners are told apart by process
TEST_F(OpenPathsStranger, AnotherUserAtTheEditorsPortGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    check_strangers(true);
}
#endif

#ifndef _WIN32  // another user, as root
// Another user listens on 127.0.0.1 at the port of an editor that listens on
// [::] for IPv6 only, takes the launcher's connection and closes its
// listener at once, so that no listener is left behind the connection. The
// socket at the other end is still the stranger's: it gets nothing, however
// the two race, and the editor gets the paths on ::1.
TEST_F(OpenPathsStranger, AnotherUserWhoAcceptsAndClosesItsListenerGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    const fs::path messages = dir / "editor.messages";
    // Held on both families, so that between rounds nothing else (another
    // test's connection) takes the port on 127.0.0.1.
    const HeldPort held;
    const int port = held.port();
    auto instance = start_instance(editor, messages, {"--address", "::", "--port", std::to_string(port)});
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path stranger_dir = dir / ("stranger-" + std::to_string(round));
        fs::create_directories(stranger_dir);
        fs::permissions(stranger_dir, fs::perms::all);  // writable by the other user too
        const fs::path stranger_messages = stranger_dir / "messages";
        BackgroundProcess stranger(
            "/usr/bin/setpriv",
            {"--reuid=65534", "--regid=65534", "--clear-groups", standin_editor.string(), "--instance",
             "--secret", "-", "--messages", stranger_messages.string(), "--address", "127.0.0.1", "--port",
             std::to_string(port), "--no-pid-file", "--accept-once"},
            options());
        ASSERT_TRUE(wait_for_file(stranger_dir / "messages.listening", 10s));

        const std::vector<std::string> paths = {"private-" + std::to_string(round) + ".txt"};
        RunResult result = open(paths);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // One empty line: the connection brought nothing.
        EXPECT_EQ(wait_for_content(stranger_messages), "\n") << result.out;
        EXPECT_NE(result.out.find("Skipped a listener that is not the running instance's pid=" +
                                  std::to_string(instance->pid()) + " port=" + std::to_string(port) +
                                  " reason=\"the socket at the other end of the connection to 127.0.0.1:" +
                                  std::to_string(port) + " belongs to user 65534\"\n"),
                  std::string::npos)
            << result.out;
        // The file holds the earlier rounds' lines already: wait for this one's.
        const auto wanted = static_cast<std::size_t>(round);
        auto received = lines_of(wait_for_content(messages));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (received.size() < wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            received = lines_of(wait_for_content(messages));
        }
        ASSERT_EQ(received.size(), wanted) << result.out;
        EXPECT_EQ(json::parse(received.back())["url"], url_for(paths));
        EXPECT_FALSE(fs::exists(started)) << "a second editor was started";
        stranger.stop();
    }
}
#endif

#ifndef _WIN32  // another user, as root
// A uid no account has, so that nothing of the machine's own is the test's.
uid_t uid_made_for_the_test() {
    uid_t uid = 4242;
    while (::getpwuid(uid) != nullptr) ++uid;
    return uid;
}

// Opening paths as a user who is not root, the launcher and the editor both
// running as a uid made for the test. The editor takes its time to accept,
// so the launcher finds its connection still waiting in the editor's queue
// and goes by the user of the listener that holds the queue: the paths
// reach the running editor, and no second editor starts.
TEST_F(OpenPaths, AUserWhoIsNotRootReachesTheirOwnEditorWhileTheConnectionWaitsInItsQueue) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    const std::string uid = std::to_string(uid_made_for_the_test());
    const std::vector<std::string> as_user = {"--reuid=" + uid, "--regid=" + uid, "--clear-groups"};
    auto words = [&](const fs::path& program, std::vector<std::string> args) {
        std::vector<std::string> all = as_user;
        all.push_back(program.string());
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    const fs::path messages = dir / "editor.messages";
    write_file(messages, "");
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), std::stoul(uid), std::stoul(uid)), 0) << entry.path();
    ASSERT_EQ(::chown(dir.path().c_str(), std::stoul(uid), std::stoul(uid)), 0);

    BackgroundProcess instance("/usr/bin/setpriv",
                               words(editor, {"--instance", "--secret", "s", "--messages", messages.string(),
                                              "--accept-delay", "0.3"}),
                               options());
    ASSERT_TRUE(wait_for_file(proc_dir() / std::to_string(instance.pid()), 10s));
    for (std::size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<std::string> paths = {"notes-" + std::to_string(round) + ".txt"};
        RunResult result = run("/usr/bin/setpriv", words(launcher, paths), options());
        result.out = plain(result.out);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out.find("WARN"), std::string::npos) << result.out;
        auto received = lines_of(wait_for_content(messages));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (received.size() < round && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            received = lines_of(wait_for_content(messages));
        }
        ASSERT_EQ(received.size(), round) << result.out;
        EXPECT_EQ(json::parse(received.back())["url"], url_for(paths));
        EXPECT_FALSE(fs::exists(started)) << "a second editor was started";
    }
}
#endif

TEST_F(OpenPaths, StartedEditorIsDetachedWithNullHandlesAndLoggedSteps) {
    RunOptions o = options();
    o.env["TOVIK_STANDIN_EDITOR_LINGER"] = "5";
    const auto begun = std::chrono::steady_clock::now();
    RunResult result = run(launcher, {}, o);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_LT(took, 4s) << "the launcher waited for the editor";

    const json editor_run = started_editor();
    ASSERT_FALSE(editor_run.empty());
    EXPECT_EQ(editor_run["args"],
              json::array({"tovik://open?args_count=0&pwd=" + http::percent_encode(work.string())}));
    for (const char* handle : {"stdin", "stdout", "stderr"})
        EXPECT_EQ(editor_run[handle], e2e::null_device) << handle;
    EXPECT_TRUE(platform::process_image(editor_run["pid"].get<std::uint64_t>()).has_value())
        << "the editor ended with the launcher";

    const std::string url = url_for({});
    const std::string candidate =
        (launcher / ".." / ".." / ".." / platform::editor_executable_name()).string();
    for (const std::string& line : {
             " INFO tovik::tovik_launcher: URL: " + url + "\n",
             " INFO tovik::tovik_launcher: Tovik path `" + log::debug_form(candidate) + "`\n",
             " INFO tovik::tovik_launcher: Launching `" + log::debug_form(editor.string()) + "`\n",
         }) {
        EXPECT_NE(plain(result.out).find(line), std::string::npos) << line << "\n" << plain(result.out);
    }
}

#ifndef _WIN32
// A caller that waits for a pipe it gave the launcher to close must not wait
// for the editor: only the standard descriptors pass to it.
TEST_F(OpenPaths, StartedEditorGetsNoDescriptorOfTheCaller) {
    RunResult result = run("/bin/sh", {"-c", "exec \"$0\" 7</dev/null 9>&1", launcher.string()}, options());
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const json editor_run = started_editor();
    ASSERT_FALSE(editor_run.empty()) << result.out;
    EXPECT_EQ(editor_run["other_fds"], json::array()) << editor_run.dump();
    for (const char* handle : {"stdin", "stdout", "stderr"})
        EXPECT_EQ(editor_run[handle], "/dev/null") << handle;
}
#endif

// Names outside ASCII in the installation path reach the editor and the
// instance check intact (on Windows they travel as wide text only).
TEST_F(OpenPaths, InstallationUnderANonAsciiPath) {
    const fs::path other_root =
        dir / platform::path_from_utf8("Pr\xc3\xb6g Files") / platform::path_from_utf8("T\xc3\xb6vik");
    const fs::path other_launcher = other_root / "app" / "bin" / launcher.filename();
    const fs::path other_editor = other_root / platform::editor_executable_name();
    copy_program(TOVIK_EXE, other_launcher);
    copy_program(standin_editor, other_editor);
    const std::vector<std::string> paths = {"\xc3\xa9 x"};

    RunResult started_run = open(paths, other_launcher);
    EXPECT_EQ(started_run.exit_code, 0);
    const json editor_run = started_editor();
    ASSERT_FALSE(editor_run.empty()) << started_run.out;
    EXPECT_EQ(editor_run["program"], platform::path_display(other_editor));
    EXPECT_EQ(editor_run["args"], json::array({url_for(paths)}));
    EXPECT_NE(
        started_run.out.find("Launching `" + log::debug_form(platform::path_display(other_editor)) + "`"),
        std::string::npos)
        << started_run.out;

    auto instance = start_instance(other_editor, dir / "accented.messages");
    RunResult handed = open(paths, other_launcher);
    EXPECT_EQ(handed.exit_code, 0);
    const auto received = lines_of(wait_for_content(dir / "accented.messages"));
    ASSERT_EQ(received.size(), 1u) << handed.out;
    EXPECT_EQ(json::parse(received[0])["url"], url_for(paths));
    EXPECT_EQ(handed.out.find("WARN"), std::string::npos) << handed.out;
}

TEST_F(OpenPaths, MissingEditorIsLoggedAndTheExitStatusStaysZero) {
    fs::remove(editor);
    RunResult result = open({"x"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("Can't spawn a new instance of Tovik"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("error=" + missing_file_error() + "\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Launching"), std::string::npos);
    EXPECT_EQ(result.err, "");

    // Quiet by default: nothing at all on either stream.
    RunOptions quiet = options();
    quiet.env["TOVIK_LOG"] = std::nullopt;
    RunResult silent = run(launcher, {"x"}, quiet);
    EXPECT_EQ(silent.exit_code, 0);
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.err, "");
}

TEST_F(OpenPaths, LauncherReachedThroughASymbolicLinkUsesItsRealInstallation) {
    // The link sits in a tree of its own, with a decoy editor where the
    // link's own location would point.
    if (!test::can_make_symlinks(dir.path())) GTEST_SKIP() << "this user may not make symbolic links here";
    const fs::path link = dir / "links" / "app" / "bin" / launcher.filename();
    fs::create_directories(link.parent_path());
    fs::create_symlink(launcher, link);
    copy_program(standin_editor, dir / "links" / platform::editor_executable_name());

    RunResult started_run = open({"f.txt"}, link);
    EXPECT_EQ(started_run.exit_code, 0);
    const json editor_run = started_editor();
    ASSERT_FALSE(editor_run.empty()) << started_run.out;
    EXPECT_EQ(editor_run["program"], editor.string());

    // A running instance of the real installation is accepted as well.
    auto instance = start_instance(editor, dir / "linked.messages");
    RunResult handed = open({"g.txt"}, link);
    EXPECT_EQ(handed.exit_code, 0);
    EXPECT_EQ(lines_of(wait_for_content(dir / "linked.messages")).size(), 1u);
    EXPECT_EQ(handed.out.find("WARN"), std::string::npos) << handed.out;
}

#ifndef _WIN32  // Windows keeps a running program's file in place
// An update replaces the launcher's file while it runs (here while it is
// stopped before its first step): the system then names its executable
// with the mark " (deleted)". The launcher still finds its installation and
// hands the paths to the running editor, with no WARN.
TEST_F(OpenPaths, ALauncherWhoseFileWasReplacedWhileItRanStillFindsItsInstallation) {
    const fs::path messages = dir / "replaced.messages";
    auto instance = start_instance(editor, messages);
    const std::vector<std::string> paths = {"replaced.txt"};
    // The launcher stopped at its start, its file replaced by a fresh copy,
    // then let go on.
    const std::string script = R"sh(launcher="$1"; fresh="$2"; shift 2
LD_PRELOAD="$STOP_AT_START" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$launcher" "$@" & pid=$!
while [ "$(cut -d' ' -f3 /proc/$pid/stat)" != T ]; do sleep 0.01; done
cp "$fresh" "$launcher.new" && mv -f "$launcher.new" "$launcher" || exit 9
readlink /proc/$pid/exe >&2
kill -CONT $pid
wait $pid)sh";
    RunOptions o = options();
    o.env["STOP_AT_START"] = (fs::path(TOVIK_STANDIN_DIR) / "libstop_at_start.so").string();
    std::vector<std::string> words = {"-c", script, "sh", launcher.string(), TOVIK_EXE};
    words.insert(words.end(), paths.begin(), paths.end());
    RunResult result = run("/bin/sh", words, o);
    result.out = plain(result.out);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.err, launcher.string() + " (deleted)\n");
    EXPECT_EQ(result.out.find("WARN"), std::string::npos) << result.out;
    const auto received = lines_of(wait_for_content(messages));
    ASSERT_EQ(received.size(), 1u) << result.out;
    EXPECT_EQ(json::parse(received[0])["url"], url_for(paths));
    EXPECT_FALSE(fs::exists(started)) << "a second editor was started";
}
#endif

#ifdef _WIN32
// The image path of an instance keeps the spelling it was started with; the
// same installation in another letter case, or reached through another drive
// (Wine's Z: maps the host's root, which holds the prefix's C:), is still the
// launcher's own.
TEST_F(OpenPaths, SameInstallationInAnotherSpellingIsReused) {
    std::vector<std::pair<std::string, fs::path>> spellings;
    std::wstring other_case = editor.native();
    for (auto& c : other_case) c = static_cast<wchar_t>(std::towupper(c));
    other_case[0] = static_cast<wchar_t>(std::towlower(other_case[0]));
    spellings.emplace_back("letter case", fs::path(other_case));
    using UnixName = char*(__cdecl*)(const wchar_t*);
    const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unix_name != nullptr) {
        if (char* name = unix_name(editor.c_str())) {
            spellings.emplace_back("drive alias", platform::path_from_utf8(std::string("Z:") + name));
            ::HeapFree(::GetProcessHeap(), 0, name);
        }
    }
    for (const auto& [name, image] : spellings) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(image)) << platform::path_display(image);
        const fs::path messages = dir / (name + ".messages");
        auto instance = start_instance(image, messages);
        RunResult result = open({"x"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(lines_of(wait_for_content(messages)).size(), 1u) << result.out;
        EXPECT_EQ(result.out.find("WARN"), std::string::npos) << result.out;
        EXPECT_FALSE(fs::exists(started)) << "a second editor was started";
        instance->stop();
        fs::remove_all(proc_dir());
    }
}
#else
// The open path must not pay for the HTTP, TLS and archive libraries: the
// dynamic loader's own record shows every library the run maps.
TEST_F(OpenPaths, OpeningLoadsNoHeavyLibrary) {
    auto instance = start_instance(editor, dir / "loaded.messages");
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "hand-off" : "new editor");
        if (!running) {
            // The instance stores the message after the launcher has gone.
            EXPECT_EQ(lines_of(wait_for_content(dir / "loaded.messages")).size(), 1u);
            instance->stop();
        }
        RunOptions o = options();
        o.env["LD_DEBUG"] = "libs";
        RunResult result = run(launcher, {"x"}, o);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_NE(result.err.find("libc.so"), std::string::npos) << "no loader record: " << result.err;
        for (const char* library : {"libcurl", "libssl", "libcrypto", "libarchive", "libzstd"})
            EXPECT_EQ(result.err.find(library), std::string::npos) << library;
    }
}
#endif

}  // namespace
}  // namespace tovik::test
