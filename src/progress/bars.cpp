#include "progress/bars.h"

#include "platform/platform.h"
#include "progress/bar_display.h"

namespace tovik::progress {
namespace {

class BarTrackedStream final : public TrackedStream {
public:
    BarTrackedStream(std::unique_ptr<http::ByteStream> inner, std::shared_ptr<BarDisplay> display,
                     std::optional<std::uint64_t> total, artefact::ArtefactKind kind)
        : inner_(std::move(inner)),
          display_(std::move(display)),
          bar_(display_->add("Downloading " + std::string(artefact::display_name(kind)), total)),
          kind_(kind) {}

    ~BarTrackedStream() override {
        display_->finish(bar_, "Downloaded " + std::string(artefact::display_name(kind_)));
        inner_.reset();
    }

    Result<std::size_t> read(char* buffer, std::size_t size) override {
        auto got = inner_->read(buffer, size);
        if (!got) return got;
        bar_->advance(*got);
        display_->tick();
        return got;
    }

private:
    std::unique_ptr<http::ByteStream> inner_;
    std::shared_ptr<BarDisplay> display_;
    std::shared_ptr<Bar> bar_;
    artefact::ArtefactKind kind_;
};

}  // namespace

BarsReporter::BarsReporter() : display_(std::make_shared<BarDisplay>(platform::stderr_is_terminal())) {}

std::unique_ptr<TrackedStream> BarsReporter::track_download(std::unique_ptr<http::ByteStream> stream,
                                                            std::optional<std::uint64_t> total,
                                                            artefact::ArtefactKind kind) const {
    return std::make_unique<BarTrackedStream>(std::move(stream), display_, total, kind);
}

std::unique_ptr<ProgressReporter> BarsReporter::clone_reporter() const {
    return std::make_unique<BarsReporter>(display_);
}

}  // namespace tovik::progress
