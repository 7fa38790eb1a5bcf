// Download progress as a program reading the launcher's output sees it
// (JSON lines) and as a person sees it (bars in a real terminal).
#include <regex>
#include <set>

#include "artefact_repository_fixture.h"
#include "support/terminal_screen.h"

namespace tovik::e2e {
namespace {

struct ProgressLines {
    std::vector<std::string> lines;  // in order, for one artefact
};

std::map<std::string, ProgressLines> progress_by_artefact(const std::string& out) {
    static const std::regex record(
        R"re(^\{"type": "download_(started|progress|finished)", "artifact": "(\w+)"(, "(size|downloaded)": (0|[1-9][0-9]*))?\}$)re");
    std::map<std::string, ProgressLines> found;
    for (const auto& line : lines_of(out)) {
        if (line.rfind("{\"type\"", 0) != 0) continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, record)) << line;
        if (!m.empty()) found[m[2]].lines.push_back(line);
    }
    return found;
}

std::uint64_t number_in(const std::string& line) {
    auto colon = line.rfind(": ");
    return std::stoull(line.substr(colon + 2));
}

TEST(Progress, JsonLinesFollowEachDownload) {
    ArtefactRepository repository;
    const std::string workspace = workspace_archive();
    const std::string kvx = kvx_archive();
    const std::string fsdaemon =
        test::make_tar_zst({test::file_entry("fsdaemon", std::string(100000, 'd'))}, 1);
    repository.publish(ArtefactKind::workspace, "2.0", workspace);
    repository.publish(ArtefactKind::kvx, "653.14", kvx);
    repository.publish(ArtefactKind::fsdaemon, "2.0", fsdaemon);
    repository.start({
        // About 2.5 seconds.
        ArtefactRepository::path_of(ArtefactKind::workspace, "2.0") +
            "=slow:" + std::to_string(workspace.size() * 2 / 5),
        ArtefactRepository::path_of(ArtefactKind::kvx, "653.14") + "=no-length",
        // One pause of 3 seconds, in which no bytes arrive.
        ArtefactRepository::path_of(ArtefactKind::fsdaemon, "2.0") +
            "=stall:" + std::to_string(fsdaemon.size() / 2) + ":3",
    });
    Launcher launcher;
    auto r = launcher.launch(repository, {"--version", "2.0"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.err, "");
    auto found = progress_by_artefact(r.out);
    ASSERT_EQ(found.size(), 3u) << r.out;

    const std::map<std::string, std::optional<std::uint64_t>> sizes = {
        {"workspace", workspace.size()}, {"kvx", std::nullopt}, {"fsdaemon", fsdaemon.size()}};
    for (const auto& [name, size] : sizes) {
        SCOPED_TRACE(name);
        const auto& lines = found[name].lines;
        ASSERT_GE(lines.size(), 2u);
        std::string started = "{\"type\": \"download_started\", \"artifact\": \"" + name + "\"";
        if (size) started += ", \"size\": " + std::to_string(*size);
        EXPECT_EQ(lines.front(), started + "}");
        EXPECT_EQ(lines.back(), "{\"type\": \"download_finished\", \"artifact\": \"" + name + "\"}");
        std::uint64_t last = 0;
        for (size_t i = 1; i + 1 < lines.size(); ++i) {
            EXPECT_NE(lines[i].find("download_progress"), std::string::npos) << lines[i];
            std::uint64_t downloaded = number_in(lines[i]);
            EXPECT_GT(downloaded, last);
            if (size) {
                EXPECT_LE(downloaded, *size);
            }
            last = downloaded;
        }
    }
    // Both slow downloads last over a second, so each reports progress at
    // least once; a stall repeats no line (the values rise strictly).
    EXPECT_GE(found["workspace"].lines.size(), 2u + 1u);
    EXPECT_GE(found["fsdaemon"].lines.size(), 2u + 1u);
}

// A kvx archive of about 3 MiB served in about two seconds; the repository
// starts with these and any further `faults`.
// Returns the archive's size.
std::size_t publish_slow_kvx(ArtefactRepository& repository, std::vector<std::string> faults = {},
                             std::optional<double> cut_at = std::nullopt) {
    const std::string kvx = test::make_tar_zst({test::file_entry(java_entry(), java_that_exits(), 0755),
                                                test::file_entry("lib/a", std::string(3 << 20, 'a'))});
    repository.publish(ArtefactKind::kvx, "17.1", kvx);
    faults.push_back(ArtefactRepository::path_of(ArtefactKind::kvx, "17.1") +
                     "=slow:" + std::to_string(kvx.size() / 2));
    if (cut_at)
        faults.push_back(ArtefactRepository::path_of(ArtefactKind::kvx, "17.1") + "=cut:" +
                         std::to_string(static_cast<std::size_t>(static_cast<double>(kvx.size()) * *cut_at)));
    repository.start(faults);
    return kvx.size();
}

TEST(Progress, NothingIsDrawnIntoAPipe) {
    ArtefactRepository repository;
    publish_slow_kvx(repository);
    Launcher plain;
    auto piped = plain.launch_kvx(repository, "17.1", false);
    EXPECT_EQ(piped.exit_code, 0) << piped.out;
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, "");
}

TEST(Progress, BarsAreDrawnInATerminal) {
    ArtefactRepository repository;
    publish_slow_kvx(repository);
    // A real pseudo-terminal, 100 columns wide.
    Launcher launcher;
    fs::path script = launcher.dir() / "run.sh";
    std::string text =
        "stty cols 100 2>/dev/null\nexec '" + std::string(TOVIK_EXE) + "' launch -c '" +
        launcher.cache().string() + "' workspace --version 1.0 --kvx-version 17.1 --workspace-path '" +
        launcher.workspace_dir().string() + "' --fsd-path '" + launcher.fsd_dir().string() + "'\n";
    test::write_file(script, text);
    auto env = launcher.env(repository, "off");
    env["TERM"] = "xterm-256color";
    test::RunOptions options;
    options.env = env;
    auto r = test::run("/usr/bin/script", {"-qefc", "sh " + script.string(), "/dev/null"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const std::string& screen = r.out;
    EXPECT_NE(screen.find("Downloaded kvx"), std::string::npos) << screen;
    // Spinner in green, prefix padded to 21 columns, elapsed time, the bar in
    // cyan and blue, sizes right-aligned in 10 columns with binary units.
    static const std::regex moves("\x1b\\[[0-9]*[AJK]|\r");
    static const std::regex bar(
        "\x1b\\[32m(.+)\x1b\\[0m Downloading kvx {7}\\[00:00:0\\d\\] \\["
        "(\x1b\\[36m#*>?\x1b\\[0m)?(\x1b\\[34m-*\x1b\\[0m)?\\] (.{10})/(.{10})");
    static const std::regex size(" *(0|[1-9][0-9]*) B| *[0-9]+\\.[0-9]{2} (KiB|MiB)");
    std::set<std::string> spinner_frames;
    size_t bars = 0;
    for (auto segment : lines_of(screen)) {
        segment = std::regex_replace(segment, moves, "");
        if (segment.find("Downloading kvx") == std::string::npos) continue;
        ++bars;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(segment, m, bar)) << segment;
        spinner_frames.insert(m.str(1));
        EXPECT_TRUE(std::regex_match(m.str(4), size)) << m.str(4);
        EXPECT_TRUE(std::regex_match(m.str(5), size)) << m.str(5);
        // The line is exactly as wide as the terminal.
        size_t visible = 0;
        bool escape = false;
        for (unsigned char c : segment) {
            if (c == 0x1b)
                escape = true;
            else if (escape)
                escape = c != 'm';
            else if ((c & 0xC0) != 0x80)
                ++visible;
        }
        EXPECT_EQ(visible, 100u) << segment;
    }
    EXPECT_GE(bars, 3u);
    EXPECT_GE(spinner_frames.size(), 2u);
    // The message stays above the display, which is then cleared.
    EXPECT_EQ(count_of(screen, "Downloaded kvx"), 1u);
}

// Runs `launch workspace` (kvx 17.1 and fsdaemon 1.0 downloaded) in a real
// pseudo-terminal of the given width and 200 rows; returns what it showed.
test::RunResult launch_in_terminal(const ArtefactRepository& repository, const Launcher& launcher,
                                   int columns, const std::string& term, const std::string& log) {
    fs::path script = launcher.dir() / "run.sh";
    std::string text = "stty cols " + std::to_string(columns) + " rows 200 2>/dev/null\nexec '" +
                       std::string(TOVIK_EXE) + "' launch -c '" + launcher.cache().string() +
                       "' workspace --version 1.0 --kvx-version 17.1 --workspace-path '" +
                       launcher.workspace_dir().string() + "'\n";
    test::write_file(script, text);
    test::RunOptions options;
    options.env = launcher.env(repository, log);
    options.env["TERM"] = term;
    return test::run("/usr/bin/script", {"-qefc", "sh " + script.string(), "/dev/null"}, options);
}

// Bars never wider than the terminal, and log lines written while they are
// shown: the final screen holds every log line whole, the finished lines,
// and not one row of a bar.
TEST(Progress, BarsAndLogLinesShareANarrowTerminal) {
    static const std::regex warn_line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN tovik::artefact: download attempt failed )"
        R"(status=503 status_text="Service Unavailable")");
    for (int columns : {30, 50, 100}) {
        SCOPED_TRACE(columns);
        ArtefactRepository repository;
        repository.publish(ArtefactKind::fsdaemon, "1.0", fsdaemon_archive());
        // The second refusal comes a second later, while the kvx bar is shown.
        publish_slow_kvx(repository,
                         {ArtefactRepository::path_of(ArtefactKind::fsdaemon, "1.0") + "=status:503x2"});
        Launcher launcher;
        auto r = launch_in_terminal(repository, launcher, columns, "xterm-256color", "warn");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_GE(count_of(r.out, "\x1b[32m"), 2u) << "no bars were drawn\n" << r.out;

        test::TerminalScreen screen(columns);
        screen.feed(r.out);
        std::string shown;
        for (const auto& row : screen.rows()) shown += row + "\n";
        size_t warnings = 0;
        std::multiset<std::string> others;
        for (const auto& line : screen.lines()) {
            if (std::regex_match(line, warn_line))
                ++warnings;
            else
                others.insert(line);
        }
        EXPECT_EQ(warnings, 2u) << shown;
        EXPECT_EQ(others, (std::multiset<std::string>{"Downloaded fsdaemon", "Downloaded kvx"})) << shown;
    }
}

// A wait shows in the bar, not as a frozen one: before the download has a
// bar, a line of its own says who answered what and how long the wait
// lasts; a cut-off download's bar says so while it waits to resume; an
// answer late to begin is counted as it grows. All are gone once the wait
// is over; nothing of them stays on the screen.
TEST(Progress, AWaitShowsInTheBarWhileItLasts) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::fsdaemon, "1.0", fsdaemon_archive());
    const std::string kvx = ArtefactRepository::path_of(ArtefactKind::kvx, "17.1");
    const std::string fsdaemon = ArtefactRepository::path_of(ArtefactKind::fsdaemon, "1.0");
    const std::size_t size = publish_slow_kvx(
        repository, {kvx + "=status:503x1", kvx + "=retry-after:2", fsdaemon + "=late:6.5"}, 0.5);
    const std::string origin = repository.base_url().substr(0, repository.base_url().rfind("/tovik-parts"));
    Launcher launcher;
    auto r = launch_in_terminal(repository, launcher, 200, "xterm-256color", "off");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(repository.answers(kvx), (std::vector<int>{503, 200, 206}));
    EXPECT_NE(
        r.out.find("Downloading kvx       [00:00:00] retrying in 2 s (attempt 2 of 5) after 503 Service "
                   "Unavailable from " +
                   origin),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex("\\] resuming in [12] s \\(resumption 1\\) after a cut at " + std::to_string(size / 2) +
                   " of " + std::to_string(size) + " bytes from http://127\\.0\\.0\\.1:\\d+")))
        << r.out;
    EXPECT_NE(r.out.find("] waiting for 127.0.0.1 to answer (5 s)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] waiting for 127.0.0.1 to answer (6 s)"), std::string::npos) << r.out;
    test::TerminalScreen screen(200);
    screen.feed(r.out);
    const auto lines = screen.lines();
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
              (std::multiset<std::string>{"Downloaded fsdaemon", "Downloaded kvx"}))
        << r.out;
}

// A download that starts again (a range request answered with the whole
// archive) is one download for a program that reads the progress: it goes
// back, and finishes once. One that fails never finishes.
TEST(Progress, JsonLinesFinishOncePerArtefactAndOnlyWhenComplete) {
    ArtefactRepository repository;
    const std::string kvx = kvx_archive();
    repository.publish(ArtefactKind::kvx, "17.1", kvx);
    repository.publish(ArtefactKind::kvx, "17.2", kvx);
    const std::string restarted = ArtefactRepository::path_of(ArtefactKind::kvx, "17.1");
    const std::string failing = ArtefactRepository::path_of(ArtefactKind::kvx, "17.2");
    const std::string half = std::to_string(kvx.size() / 2);
    repository.start({restarted + "=cut:" + half, restarted + "=ignore-range", failing + "=cut:" + half,
                      failing + "=no-validator"});
    Launcher launcher;
    const std::string started =
        "{\"type\": \"download_started\", \"artifact\": \"kvx\", \"size\": " + std::to_string(kvx.size()) +
        "}";
    const std::string finished = "{\"type\": \"download_finished\", \"artifact\": \"kvx\"}";
    {
        auto r = launcher.launch_kvx(repository, "17.1");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(repository.answers(restarted), (std::vector<int>{200, 200}));
        const auto lines = progress_by_artefact(r.out)["kvx"].lines;
        ASSERT_GE(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines.front(), started);
        EXPECT_EQ(lines.back(), finished);
        EXPECT_EQ(count_of(r.out, "download_started"), 1u) << r.out;
        EXPECT_EQ(count_of(r.out, "download_finished"), 1u) << r.out;
        EXPECT_NE(r.out.find("{\"type\": \"download_progress\", \"artifact\": \"kvx\", \"downloaded\": 0}"),
                  std::string::npos)
            << r.out;
    }
    {
        auto r = launcher.launch_kvx(repository, "17.2");
        EXPECT_NE(r.exit_code, 0) << r.out << r.err;
        const auto lines = progress_by_artefact(r.out)["kvx"].lines;
        ASSERT_GE(lines.size(), 1u) << r.out;
        EXPECT_EQ(lines.front(), started);
        EXPECT_EQ(count_of(r.out, "download_finished"), 0u) << r.out;
    }
}

// A terminal that cannot move the cursor gets the started and finished
// lines, and not one escape sequence.
TEST(Progress, ADumbTerminalGetsPlainLines) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::fsdaemon, "1.0", fsdaemon_archive());
    publish_slow_kvx(repository);
    Launcher launcher;
    auto r = launch_in_terminal(repository, launcher, 80, "dumb", "off");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    test::TerminalScreen screen(80);
    screen.feed(r.out);
    const auto lines = screen.lines();
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
              (std::multiset<std::string>{"Downloading fsdaemon", "Downloaded fsdaemon", "Downloading kvx",
                                          "Downloaded kvx"}))
        << r.out;
}

}  // namespace
}  // namespace tovik::e2e
