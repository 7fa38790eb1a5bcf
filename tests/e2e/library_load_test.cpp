// The libraries loaded at run time (libcurl, libarchive) missing, broken or
// too old: the failure names the library file and the loader's own reason,
// or the version found and the version needed.
#ifndef _WIN32  // the Windows launcher links its libraries in
#include <gtest/gtest.h>

#include "artefact_repository_fixture.h"

namespace tovik::e2e {
namespace {

test::RunResult launch_with_library_path(const Launcher& launcher, const ArtefactRepository& repository,
                                         const fs::path& library_dir) {
    test::RunOptions options;
    options.env = launcher.env(repository, "error");
    options.env["LD_LIBRARY_PATH"] = library_dir.string();
    return test::run(TOVIK_EXE, launcher.launch_words(launcher.kvx_only("17.3")), options);
}

TEST(LibraryLoading, ABrokenLibraryIsNamedWithTheLoadersReason) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.3", kvx_archive());
    repository.start();
    Launcher launcher;
    struct Case {
        const char* file;
        const char* context;
    };
    for (const Case c : {Case{"libcurl.so.4", "failed to load the HTTP library"},
                         Case{"libarchive.so.13", "Unable to load the archive library"}}) {
        SCOPED_TRACE(c.file);
        // An empty file where the library should be: the loader refuses it.
        const fs::path dir = launcher.dir() / c.file;
        test::write_file(dir / c.file, "");
        auto r = launch_with_library_path(launcher, repository, dir);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        // What failed is in the ERROR line or among the causes, why among the causes.
        EXPECT_NE((test::plain(r.out) + r.err).find(c.context), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.err.find("  caused by: failed to load " + std::string(c.file) + ": " +
                             (dir / c.file).string() + ": file too short\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST(LibraryLoading, AnOldHttpLibraryNamesTheVersionFoundAndTheVersionNeeded) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.3", kvx_archive());
    repository.start();
    Launcher launcher;
    auto r = launch_with_library_path(launcher, repository, standin_dir / "old-curl");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(test::plain(r.out).find("error=failed to load the HTTP library\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "  caused by: libcurl.so.4 is version 7.61.1, but version 7.85.0 or newer is needed\n");
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.3"), 0u);
}

}  // namespace
}  // namespace tovik::e2e
#endif
