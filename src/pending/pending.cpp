// Branches whose modules have not landed yet fail clearly instead of
// pretending to succeed. These definitions are weak: a module's own
// definition replaces them (the core library is linked whole).
#include "dock/dock.h"
#include "open/open_paths.h"
#include "progress/progress.h"
#include "workspace/launch.h"
#include "log/log.h"

namespace tovik {
namespace {
ChainedError not_available(const char* what) {
    return ChainedError(std::string("the ") + what + " command is not available yet");
}

class NoReporter : public progress::ProgressReporter {
public:
    std::unique_ptr<progress::TrackedStream> track_download(std::unique_ptr<http::ByteStream> stream,
                                                            std::optional<std::uint64_t>,
                                                            artefact::ArtefactKind) const override {
        return stream;
    }
    std::unique_ptr<ProgressReporter> clone_reporter() const override { return std::make_unique<NoReporter>(); }
};
}  // namespace

namespace progress {
[[gnu::weak]] std::unique_ptr<ProgressReporter> make_reporter(bool) { return std::make_unique<NoReporter>(); }
}  // namespace progress

namespace workspace {
[[gnu::weak]] Status launch_workspace(const std::filesystem::path&, const progress::ProgressReporter&, const cli::WorkspaceArgs&) {
    return not_available("launch workspace");
}
}  // namespace workspace

namespace dock {
[[gnu::weak]] Status dock_start(const std::filesystem::path&, const cli::DockStartArgs&) { return not_available("dock start"); }
[[gnu::weak]] Status dock_stop(const std::filesystem::path&, const cli::DockStopArgs&) { return not_available("dock stop"); }
[[gnu::weak]] bool is_wsl_directory(std::string_view working_dir) { return working_dir.starts_with("\\\\wsl$\\"); }
[[gnu::weak]] Status open_from_wsl(const std::string&) { return not_available("launch from wsl"); }
}  // namespace dock

namespace open {
[[gnu::weak]] void open_paths(const std::vector<std::string>&, const std::string&) {
    log::emit(log::Level::warn, "tovik", "Can't open via socket due to",
              {log::Field::error(not_available("open"))});
}
}  // namespace open

}  // namespace tovik
