// Unpacking a decompressed tar stream into an artefact directory.
#pragma once

#include <filesystem>

#include "artefact/chunk_pipe.h"
#include "base/error.h"

namespace tovik::artefact {

// Unpacks the tar archive read from `chunks` into `dir`, an existing
// directory given by its final path (no links in it). Entries with a ".."
// component are skipped, a leading root is dropped, nothing is written
// outside `dir` (also not through links made by the archive), links stay
// links, modification times are set and directories are finished last.
// After the archive's end the stream is read to its own end, so a damaged
// tail is still an error. Returns once everything written is on the disk.
[[nodiscard]] Status unpack_tar(ChunkPipe& chunks, const std::filesystem::path& dir);

}  // namespace tovik::artefact
