// Resuming a cut-off download in the same fetch, against the real repository
// stand-in on loopback: the fetch runs in this process so that its waits
// are recorded instead of slept.
#include "artefact_repository_fixture.h"
#include "log/log.h"

namespace tovik::e2e {
namespace {

std::string noise(std::size_t size, unsigned seed) {
    std::string s(size, 0);
    for (auto& c : s) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    return s;
}

TEST(ArtefactResume, CutOffBodiesContinueOnlyFromTheSameArchive) {
    // Big enough to span many network reads and decoder buffers.
    const std::string blob = noise(3 << 20, 11);
    const std::string archive =
        test::make_tar_zst({test::file_entry(java_entry(), java_that_exits(), 0755),
                            test::file_entry("lib/blob", blob), test::file_entry("lib/small", "small")});
    const std::string third = std::to_string(archive.size() / 3);
    const std::string two_thirds = std::to_string(archive.size() * 2 / 3);
    const std::string all = std::to_string(archive.size());
    constexpr std::size_t quarter_mebibyte = 256 * 1024;
    std::string every_quarter_mebibyte;
    for (std::size_t at = quarter_mebibyte; at < archive.size(); at += quarter_mebibyte)
        every_quarter_mebibyte += (every_quarter_mebibyte.empty() ? "" : ",") + std::to_string(at);

    struct Case {
        std::string name;
        std::vector<std::string> faults;
        bool resumed;
        std::vector<int> answers;
        std::vector<std::string> ranges;
        std::vector<double> waits;
        // Downloads the reporter sees: a whole archive for a range request
        // starts one afresh.
        int downloads = 1;
    };
    std::vector<Case> cases = {
        {"resumed twice then complete",
         {"cut:" + third + "," + two_thirds},
         true,
         {200, 206, 206},
         {"", "bytes=" + third + "-", "bytes=" + two_thirds + "-"},
         {1, 1}},  // each brought new bytes: neither waits longer
        {"bound to Last-Modified without an ETag",
         {"cut:" + third, "no-etag"},
         true,
         {200, 206},
         {"", "bytes=" + third + "-"},
         {1}},
        {"a 503 to the range request is retried",
         {"cut:" + third, "status:503@2"},
         true,
         {200, 503, 206},
         {"", "bytes=" + third + "-", "bytes=" + third + "-"},
         {1, 1}},
        // A whole archive for the range request: never spliced, the download
        // starts again from the beginning with it.
        {"the archive changed: downloaded again",
         {"cut:" + third, "changed-after:1"},
         true,
         {200, 200},
         {"", "bytes=" + third + "-"},
         {1},
         2},
        {"ranges not served: downloaded again",
         {"cut:" + third, "ignore-range"},
         true,
         {200, 200},
         {"", "bytes=" + third + "-"},
         {1},
         2},
        // Each whole archive gets no further than the first: nothing new.
        {"ranges never served: at most four range requests",
         {"cut:" + third + "," + third + "," + third + "," + third + "," + third, "ignore-range"},
         false,
         {200, 200, 200, 200, 200},
         {},
         {1, 2, 4, 8},
         5},
        // A cache that ignores If-Range but honours Range: only the validator
        // of the 206 itself tells the archives apart.
        {"a 206 without the ETag it was bound to: never spliced",
         {"cut:" + third, "no-etag-after:1", "ignore-if-range"},
         false,
         {200, 206},
         {},
         {1}},
        {"a 206 with another Last-Modified than it was bound to: never spliced",
         {"cut:" + third, "no-etag", "changed-after:1", "ignore-if-range"},
         false,
         {200, 206},
         {},
         {1}},
        {"a 206 with no validator at all: never spliced",
         {"cut:" + third, "no-validator-after:1", "ignore-if-range"},
         false,
         {200, 206},
         {},
         {1}},
        {"no validator: fails as before", {"cut:" + third, "no-validator"}, false, {200}, {}, {}},
        {"nothing received: fails as before", {"cut:0"}, false, {200}, {}, {}},
        // A link cut every few bytes still delivers: each resumption that
        // brings new bytes starts the count of fruitless ones again.
        {"cut every 256 KiB: resumed until complete",
         {"cut:" + every_quarter_mebibyte},
         true,
         std::vector<int>(1, 200),
         {},
         {}},
        {"four resumptions in a row without a new byte, then the failure",
         {"cut:100,100,100,100,100"},
         false,
         {200, 206, 206, 206, 206},
         {},
         {1, 2, 4, 8}},
        {"new bytes, then four resumptions without, then the failure",
         {"cut:100,200,200,200,200,200"},
         false,
         {200, 206, 206, 206, 206, 206},
         {},
         {1, 1, 2, 4, 8}},
    };
    // The answers, ranges and waits of the case cut every 256 KiB.
    {
        Case& every = cases[cases.size() - 3];
        for (std::size_t at = quarter_mebibyte; at < archive.size(); at += quarter_mebibyte) {
            every.answers.push_back(206);
            every.ranges.push_back("bytes=" + std::to_string(at) + "-");
            every.waits.push_back(1);
        }
        every.ranges.insert(every.ranges.begin(), "");
    }

    ArtefactRepository repository;
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string version = "8." + std::to_string(i);
        repository.publish(ArtefactKind::kvx, version, archive);
        for (const auto& fault : cases[i].faults)
            faults.push_back(ArtefactRepository::path_of(ArtefactKind::kvx, version) + "=" + fault);
    }
    repository.start(faults);
    test::TempDir artifacts;

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string version = "8." + std::to_string(i);
        const std::string path = ArtefactRepository::path_of(ArtefactKind::kvx, version);
        auto fetched = fetch(repository, artifacts.path(), version);
        const fs::path dir = artifacts.path() / version / "kvx";

        EXPECT_EQ(repository.answers(path), c.answers);
        EXPECT_EQ(fetched.waits, c.waits);
        // One download for the reporter, however many answers carried it;
        // one that started again goes back, and is complete only when the
        // artefact is.
        EXPECT_EQ(fetched.tally->started, 1);
        EXPECT_EQ(fetched.tally->finished, 1);
        EXPECT_EQ(fetched.tally->restarts, c.downloads - 1);
        EXPECT_EQ(fetched.tally->completed, c.resumed ? 1 : 0);
        EXPECT_EQ(fetched.tally->total, archive.size());
        if (c.resumed) {
            ASSERT_TRUE(fetched.result.ok()) << fetched.result.error().full_chain();
            EXPECT_EQ(repository.ranges(path), c.ranges);
            EXPECT_EQ(fetched.tally->counted, archive.size());
            EXPECT_EQ(test::read_file(dir / "lib/blob"), blob);
            EXPECT_EQ(test::read_file(dir / "lib/small"), "small");
            EXPECT_FALSE(fs::exists(dir / "unpack.lock"));
        } else {
            ASSERT_FALSE(fetched.result.ok());
            EXPECT_EQ(fetched.result.error().message(), "Error while unpacking kvx")
                << fetched.result.error().full_chain();
            EXPECT_TRUE(fs::exists(dir / "unpack.lock"));
            // A resumption the answer rules out keeps the cut as a cause and
            // says that the next run fixes it.
            const std::string causes = log::cause_lines(fetched.result.error());
            const auto refused = causes.find("  caused by: the download cannot be resumed: ");
            if (c.name.find("never spliced") != std::string::npos) {
                ASSERT_NE(refused, std::string::npos) << causes;
                EXPECT_NE(causes.find("  caused by: ", refused + 1), std::string::npos) << causes;
                EXPECT_NE(causes.find("\n  hint: the archive changed on the server while it was downloaded"),
                          std::string::npos)
                    << causes;
                EXPECT_NE(causes.find("running the command again downloads it afresh\n"), std::string::npos)
                    << causes;
            } else {
                EXPECT_EQ(refused, std::string::npos) << causes;
            }
            if (c.name.find("without a new byte") != std::string::npos ||
                c.name.find("without, then") != std::string::npos) {
                EXPECT_NE(
                    causes.find("  caused by: the download was not resumed again: 4 resumptions in a row "
                                "brought no new byte\n"),
                    std::string::npos)
                    << causes;
            }
        }
    }
}

// The contents of a tree: each entry's relative path, with a file's bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).generic_string();
        entries[name] = entry.is_regular_file() ? test::read_file(entry.path()) : std::string("(directory)");
    }
    return entries;
}

// A range request answered with the whole archive starts the download again
// in the same run: the tree is then exactly that of a clean unpack, with
// nothing left of what the first answer had unpacked.
TEST(ArtefactResume, AWholeArchiveForARangeRequestStartsAgainFromTheBeginning) {
    // The first archive holds a file that the second one lacks, unpacked
    // before the cut.
    const std::string old_archive =
        test::make_tar_zst({test::file_entry("lib/old-only", "gone after the restart"),
                            test::file_entry("lib/blob", noise(1 << 20, 3)),
                            test::file_entry(java_entry(), java_that_exits(), 0755)});
    const std::string new_archive = test::make_tar_zst(
        {test::file_entry(java_entry(), java_that_exits(), 0755),
         test::file_entry("lib/blob", noise(1 << 20, 4)), test::file_entry("lib/new-only", "new")});
    struct Case {
        std::string name;
        std::string fault;
        std::string clean;  // the version that holds the archive served last, uncut
    };
    const Case cases[] = {
        {"the archive was replaced after the cut", "replaced-after:1", "6.clean-new"},
        {"the repository ignores ranges", "ignore-range", "6.clean-old"},
    };
    ArtefactRepository repository;
    std::vector<std::string> faults;
    repository.publish(ArtefactKind::kvx, "6.clean-old", old_archive);
    repository.publish(ArtefactKind::kvx, "6.clean-new", new_archive);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string version = "6." + std::to_string(i);
        const std::string path = ArtefactRepository::path_of(ArtefactKind::kvx, version);
        repository.publish(ArtefactKind::kvx, version, old_archive);
        repository.publish_replacement(ArtefactKind::kvx, version, new_archive);
        faults.push_back(path + "=cut:" + std::to_string(old_archive.size() * 2 / 3));
        faults.push_back(path + "=" + cases[i].fault);
    }
    repository.start(faults);
    test::TempDir artifacts;
    ASSERT_TRUE(fetch(repository, artifacts.path(), "6.clean-old").result.ok());
    ASSERT_TRUE(fetch(repository, artifacts.path(), "6.clean-new").result.ok());

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string version = "6." + std::to_string(i);
        auto fetched = fetch(repository, artifacts.path(), version);
        ASSERT_TRUE(fetched.result.ok()) << fetched.result.error().full_chain();
        EXPECT_EQ(repository.answers(ArtefactRepository::path_of(ArtefactKind::kvx, version)),
                  (std::vector<int>{200, 200}));
        EXPECT_EQ(fetched.tally->started, 1);
        EXPECT_EQ(fetched.tally->restarts, 1);
        EXPECT_EQ(fetched.tally->completed, 1);
        auto unpacked = tree_of(artifacts.path() / version / "kvx");
        EXPECT_EQ(unpacked, tree_of(artifacts.path() / c.clean / "kvx"));
        EXPECT_EQ(unpacked.count("lib/old-only"), c.clean == "6.clean-new" ? 0u : 1u);
    }
}

// Wherever the body is cut, the resumed download unpacks the same files.
TEST(ArtefactResume, AnyCutPointGivesTheSameFiles) {
    const std::string blob = noise(512 * 1024, 5);
    const std::string archive = test::make_tar_zst(
        {test::file_entry(java_entry(), java_that_exits(), 0755), test::file_entry("lib/blob", blob)});
    const std::vector<std::size_t> cuts = {1, 13, 4096, archive.size() / 2, archive.size() - 1};
    ArtefactRepository repository;
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const std::string version = "7." + std::to_string(i);
        repository.publish(ArtefactKind::kvx, version, archive);
        faults.push_back(ArtefactRepository::path_of(ArtefactKind::kvx, version) +
                         "=cut:" + std::to_string(cuts[i]));
    }
    repository.start(faults);
    test::TempDir artifacts;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const std::string version = "7." + std::to_string(i);
        auto fetched = fetch(repository, artifacts.path(), version);
        ASSERT_TRUE(fetched.result.ok())
            << "cut at " << cuts[i] << ": " << fetched.result.error().full_chain();
        EXPECT_EQ(test::read_file(artifacts.path() / version / "kvx/lib/blob"), blob) << "cut at " << cuts[i];
        EXPECT_EQ(repository.answers(ArtefactRepository::path_of(ArtefactKind::kvx, version)),
                  (std::vector<int>{200, 206}));
    }
}

}  // namespace
}  // namespace tovik::e2e
