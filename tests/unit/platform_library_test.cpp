// The loader of the libraries used at run time: a library without a
// function that the build expects is named with the version found and the
// version built against, the same words for every library.
#include <gtest/gtest.h>

#include "platform/library.h"

namespace tovik::platform {
namespace {

TEST(LibraryLoader, AMissingFunctionNamesTheVersionFoundAndTheVersionBuiltAgainst) {
    if (libraries_linked_in) GTEST_SKIP() << "this build links its libraries in";
    auto library = LibraryLoader::open("libzstd.so.1", "Unable to load the zstd library");
    ASSERT_TRUE(library.ok()) << library.error().full_chain();
    library->set_versions("version 1.5.4", "version 9.0.0");
    using Function = unsigned (*)();
    Function slot = nullptr;
    EXPECT_TRUE(library->bind(slot, "ZSTD_versionNumber", Function{}).ok());
    EXPECT_NE(slot, nullptr);
    const Status missing = library->bind(slot, "ZSTD_noSuchFunction", Function{});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full_chain(),
              "Unable to load the zstd library: libzstd.so.1 (version 1.5.4) has no ZSTD_noSuchFunction, "
              "which version 9.0.0 has");
}

}  // namespace
}  // namespace tovik::platform
