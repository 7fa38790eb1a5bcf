#include "progress/bars.h"

#include "platform/console.h"
#include "progress/bar_display.h"

namespace tovik::progress {
namespace {

class BarTrackedStream final : public TrackedStream {
public:
    BarTrackedStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<BarDisplay> display,
                     std::optional<std::uint64_t> total, std::string_view name)
        : inner_(std::move(inner)),
          display_(std::move(display)),
          bar_(display_->add("Downloading " + std::string(name), total)),
          name_(name) {}

    ~BarTrackedStream() override {
        display_->finish(bar_, "Downloaded " + name_);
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
    std::unique_ptr<ByteStream> inner_;
    std::shared_ptr<BarDisplay> display_;
    std::shared_ptr<Bar> bar_;
    std::string name_;
};

}  // namespace

BarsReporter::BarsReporter(int prefix_width)
    : display_(std::make_shared<BarDisplay>(platform::stderr_is_terminal(), prefix_width)) {}

std::unique_ptr<TrackedStream> BarsReporter::track_download(std::unique_ptr<ByteStream> stream,
                                                            std::optional<std::uint64_t> total,
                                                            std::string_view name) const {
    return std::make_unique<BarTrackedStream>(std::move(stream), display_, total, name);
}

std::unique_ptr<ProgressReporter> BarsReporter::clone_reporter() const {
    return std::make_unique<BarsReporter>(display_);
}

}  // namespace tovik::progress
