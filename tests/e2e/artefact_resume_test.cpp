// Resuming a cut-off download in the same fetch, against the real repository
// stand-in on loopback: the fetch runs in this process so that its waits
// are recorded instead of slept.
#include "artefact_repository_fixture.h"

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

    struct Case {
        std::string name;
        std::vector<std::string> faults;
        bool resumed;
        std::vector<int> answers;
        std::vector<std::string> ranges;
        std::vector<double> waits;
    };
    const std::vector<Case> cases = {
        {"resumed twice then complete",
         {"cut:" + third + "," + two_thirds},
         true,
         {200, 206, 206},
         {"", "bytes=" + third + "-", "bytes=" + two_thirds + "-"},
         {1, 2}},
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
        {"the archive changed: never spliced",
         {"cut:" + third, "changed-after:1"},
         false,
         {200, 200},
         {},
         {1}},
        {"ranges not served", {"cut:" + third, "ignore-range"}, false, {200, 200}, {}, {1}},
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
        {"cut five times: four resumptions, then the failure",
         {"cut:100,200,300,400,500"},
         false,
         {200, 206, 206, 206, 206},
         {},
         {1, 2, 4, 8}},
    };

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
        // One download for the reporter, however many answers carried it.
        EXPECT_EQ(fetched.tally->started, 1);
        EXPECT_EQ(fetched.tally->finished, 1);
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
        }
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
