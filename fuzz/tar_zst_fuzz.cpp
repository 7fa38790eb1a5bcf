// Unpacking a downloaded .tar.zst stream into an artefact directory. The
// first input byte chooses how the rest is used: as the compressed stream
// itself (odd), or as tar bytes that this harness compresses first (even),
// so that the tar reader is reached with structure intact; its upper bits
// choose the size of the stream's reads. Whatever the bytes, unpacking
// ends, and nothing appears or changes outside the target directory: a
// neighbour directory, which archives' links and ".." paths aim at, must
// keep its single file, and the box around both holds nothing else.
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "artefact/unpack.h"
#include "artefact/zstd_decoder.h"
#include "http/http.h"
#include "support/memory_stream.h"

namespace fs = std::filesystem;

namespace {

// Fixed, so that seeds can carry absolute links aimed at the neighbour.
const fs::path box = "/tmp/tovik_unpack_fuzz";
const fs::path neighbour = box / "outside";
const fs::path target = box / "target";

void make_writable_and_remove(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
    if (fs::exists(fs::symlink_status(dir))) std::abort();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((mode & 1) == 0) {
        std::string packed(ZSTD_compressBound(bytes.size()), '\0');
        const std::size_t n = ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 1);
        if (ZSTD_isError(n)) std::abort();
        packed.resize(n);
        bytes = std::move(packed);
    }
    const std::size_t step = (mode >> 1) == 0 ? std::size_t{1} << 20 : (mode >> 1);

    std::error_code ec;
    make_writable_and_remove(target);
    fs::create_directories(neighbour);
    fs::create_directories(target);
    { std::ofstream(neighbour / "keep", std::ios::binary | std::ios::trunc) << "keep"; }

    tovik::test::MemoryStream stream(std::move(bytes), step);
    auto decoder = tovik::artefact::ZstdDecoder::create(stream);
    if (!decoder) std::abort();  // the library is there; only loading can fail
    {
        tovik::artefact::ZstdDecoder& source = **decoder;
        tovik::artefact::ChunkPipe chunks([&source](char* b, std::size_t n) { return source.read(b, n); });
        (void)tovik::artefact::unpack_tar(chunks, fs::canonical(target));
    }

    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(box)) {
        ++entries;
        if (entry.path() != neighbour && entry.path() != target) std::abort();
    }
    if (entries != 2) std::abort();
    std::size_t neighbours = 0;
    for (const auto& entry : fs::directory_iterator(neighbour)) {
        ++neighbours;
        (void)entry;
    }
    if (neighbours != 1 || !fs::is_regular_file(fs::symlink_status(neighbour / "keep")) ||
        read_file(neighbour / "keep") != "keep")
        std::abort();
    if (!fs::is_directory(fs::symlink_status(target))) std::abort();
    make_writable_and_remove(target);
    return 0;
}
