// Where the end-to-end tests find the launcher and the stand-in programs.
#pragma once

#include <filesystem>
#include <string>

#include "support/files.h"

namespace tovik::e2e {

inline const std::filesystem::path tovik_exe = TOVIK_EXE;
inline const std::filesystem::path standin_dir = TOVIK_STANDIN_DIR;

// A stand-in program, with the host's executable suffix (".exe" on Windows).
std::filesystem::path standin(const std::string& name);

// What the stand-ins record for a standard handle on the null device.
#ifdef _WIN32
inline const std::string null_device = "NUL";
#else
inline const std::string null_device = "/dev/null";
#endif

// The runtime launcher's place in a kvx directory ("bin/java", "bin/java.exe").
std::string java_entry();

// A program for that place that ends at once with status 0.
const std::string& java_that_exits();

}  // namespace tovik::e2e
