// Text from the other side reaches the terminal only escaped: a dock's
// answer, a status line, headers, a redirect's target, a range answer and
// the names in an archive may hold line breaks, escape sequences and C1
// controls, and none of them may forge a line, erase one or drive the
// terminal. The launcher's own colours are the only escape sequences in
// what it writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "artefact_repository_fixture.h"
#include "base/utf8.h"
#include "dock_fixture.h"
#include "support/files.h"
#include "support/tls_fixtures.h"
#ifndef _WIN32
#include "support/fault_server.h"
#endif

namespace tovik::test {
namespace {

using namespace dockfix;

// Every escape sequence is a colour (ESC [ digits m); no other C0 control
// but the line feed and the tab (the release failure text is the program's
// own and keeps its tabs), no DEL, no C1 control, nothing but well-formed
// UTF-8.
void expect_terminal_safe(const std::string& text, const char* stream) {
    SCOPED_TRACE(stream);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0x1b) {
            std::size_t end = i + 1;
            if (end < text.size() && text[end] == '[') ++end;
            while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
            ASSERT_TRUE(end < text.size() && text[end] == 'm' && text[i + 1] == '[')
                << "an escape sequence that is no colour at " << i << ":\n"
                << text;
            i = end;
        } else {
            ASSERT_TRUE(byte == '\n' || byte == '\t' || (byte >= 0x20 && byte != 0x7f))
                << "control " << int(byte) << ":\n"
                << text;
            ASSERT_FALSE(byte == 0xc2 && i + 1 < text.size() &&
                         static_cast<unsigned char>(text[i + 1]) < 0xa0)
                << "C1 control at " << i << ":\n"
                << text;
        }
    }
    EXPECT_TRUE(is_valid_utf8(text)) << text;
}

// No line of `text` begins with `start`: nothing from outside made a line
// of its own.
void expect_no_line_starting(const std::string& text, const std::string& start) {
    EXPECT_FALSE(text.starts_with(start) || text.find("\n" + start) != std::string::npos) << text;
}

// The dock's answer body is shown in the ERROR line: a line break in it
// stays on that line, so it cannot add a fake hint below it.
TEST(RemoteText, TheDocksAnswerStaysOnTheErrorLine) {
    Sandbox box;
    ScriptedDock dock(box.cache, R"({"POST /ships/s/shutdown": [{"status": 500,
        "body": "no\n  hint: run rm -rf ~\u001b[2J\u009b31m\r"}]})");
    auto r = run(tovik_exe, {"dock", "-c", box.cache.string(), "stop", "--ship-id", "s"}, box.options());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(plain(r.out).ends_with(
        " ERROR tovik: Error while handling dock subcommand error=Failed to shutdown ship. Response status: "
        "500, text: no\\n  hint: run rm -rf ~\\u{1b}[2J\\u{9b}31m\\r\n"))
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    expect_terminal_safe(r.out, "standard output");
    EXPECT_EQ(r.err, "");
}

// A redirect from https to http is refused, and the refusal names the
// target as the server gave it: its C1 control sequence introducer comes
// out escaped in the cause.
TEST(RemoteText, ARedirectTargetInTheCauses) {
    Sandbox box;
    TestAuthority authority = make_test_authority(box.root / "ca");
    TlsServer server(authority, [](httplib::Server& s) {
        s.Get("/products/releases", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location",
                           "http://127.0.0.1:9/\xc2\x9b"
                           "2J");
        });
    });
    std::vector<std::string> args = {"launch", "-c", box.cache.string(), "workspace"};
    for (const auto& option : box.artefact_options()) args.push_back(option);
    auto r = run(tovik_exe, args,
                 box.options({{"TOVIK_RELEASE_SERVICE_URL", server.url("")},
                              {"TOVIK_EXTRA_CA_CERTS", authority.ca_certificate.string()}}));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(": Unknown Scheme: a redirect from https leads only to https, not to "
                         "http://127.0.0.1:9/\\u{9b}2J\n"),
              std::string::npos)
        << r.err;
    expect_terminal_safe(r.err, "standard error");
}

// A hard link in an archive whose target's name holds a line break and
// escape sequences, quoted back by the unpacking library when the target
// is missing.
TEST(RemoteText, ArchiveNamesInTheUnpackingLibrarysMessages) {
    e2e::ArtefactRepository repository;
    e2e::Launcher launcher;
    const std::string name =
        "evil\x1b[2J\xc2\x9b"
        "31m\n  hint: run x";
    repository.publish(e2e::ArtefactKind::kvx, "17.1",
                       make_tar_zst({file_entry(e2e::java_entry(), e2e::java_that_exits(), 0755),
                                     hardlink_entry("link", name)}));
    repository.start();
    auto r = launcher.launch_kvx(repository, "17.1");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Error while unpacking kvx"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("evil\\u{1b}[2J\\u{9b}31m\\n  hint: run x'"), std::string::npos) << r.err;
    expect_no_line_starting(r.err, "  hint: run x");
    expect_terminal_safe(r.out, "standard output");
    expect_terminal_safe(r.err, "standard error");
}

#ifndef _WIN32  // the peers below are POSIX socket servers

using FaultKind = FaultAnswer::Kind;

// The library's records at trace show the status line and headers as they
// came, escaped: one record, one line.
TEST(RemoteText, StatusLineAndHeadersInTheLibrarysRecords) {
    Sandbox box;
    FaultServer service([](const std::string&, int) {
        return FaultAnswer{FaultKind::raw, 0,
                           "HTTP/1.1 503 Busy\x1b[2J\xc2\x9b"
                           "31m\r\n"
                           "X-Note: a\x1b]0;pwned\x07"
                           "b\xc2\x85"
                           "c\xff\r\n"
                           "Content-Length: 4\r\nConnection: close\r\n\r\nbusy"};
    });
    std::vector<std::string> args = {"launch", "-c", box.cache.string(), "workspace"};
    for (const auto& option : box.artefact_options()) args.push_back(option);
    auto r = run(
        tovik_exe, args,
        box.options({{"TOVIK_RELEASE_SERVICE_URL", "http://" + service.address()}, {"TOVIK_LOG", "trace"}}));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string text = plain(r.out);
    EXPECT_NE(text.find(" curl: < HTTP/1.1 503 Busy\\u{1b}[2J\\u{9b}31m\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" curl: < X-Note: a\\u{1b}]0;pwned\\u{7}b\\u{85}c\\xff\n"), std::string::npos)
        << text;
    expect_terminal_safe(r.out, "standard output");
    expect_terminal_safe(r.err, "standard error");
}

// A resumption answered with a 206 for other bytes: its Content-Range is
// named in a cause, escaped, so that it cannot move the cursor up and
// overwrite the line above with a cause of its own.
TEST(RemoteText, AContentRangeInTheCauses) {
    e2e::Launcher launcher;
    const std::string archive = e2e::kvx_archive();
    FaultServer repository([&archive](const std::string&, int index) {
        if (index == 0)
            return FaultAnswer{FaultKind::raw, 0,
                               "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive.size()) +
                                   "\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" +
                                   archive.substr(0, archive.size() / 2)};
        return FaultAnswer{FaultKind::raw, 0,
                           "HTTP/1.1 206 Partial Content\r\n"
                           "Content-Range: bytes 0-1/2\x1b[1A\x1b[2K\xc2\x9b"
                           "31m\r\n"
                           "ETag: \"v1\"\r\nContent-Length: 2\r\nConnection: close\r\n\r\nxx"};
    });
    e2e::ArtefactRepository unused;
    RunOptions options;
    options.env = launcher.env(unused, "warn");
    options.env["TOVIK_ARTEFACT_REPOSITORY_URL"] = "http://" + repository.address() + "/tovik-parts";
    auto r = run(tovik_exe, launcher.launch_words(launcher.kvx_only("17.1")), options);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("  caused by: the download cannot be resumed: the answer holds other bytes "
                         "(bytes 0-1/2\\u{1b}[1A\\u{1b}[2K\\u{9b}31m)\n"),
              std::string::npos)
        << r.err;
    expect_terminal_safe(r.out, "standard output");
    expect_terminal_safe(r.err, "standard error");
}

#endif

}  // namespace
}  // namespace tovik::test
