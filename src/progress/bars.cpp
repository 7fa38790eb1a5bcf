/*
 * Connects download streams to a shared BarDisplay. The reporter wraps a stream so that each
 * successful read moves its bar, and hands out notices for waits; destroying either wrapper takes
 * its line or notice off the display. Reporter, clones, streams and notices share ownership of the
 * display, so it lasts until the last of them is gone.
 */
#include "progress/bars.h"

#include "platform/console.h"
#include "progress/bar_display.h"

namespace tovik::progress {
namespace {

// Both the bar and the wait notice use this text: show_notice finds a bar by comparing it, so the
// two must be spelled alike.
std::string bar_prefix(std::string_view name) { return "Downloading " + std::string(name); }

class BarTrackedStream final : public TrackedStream {
public:
    // bar_ is made through the member display_, as the parameter has been moved from by then;
    // display_ must therefore stay declared before bar_.
    BarTrackedStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<BarDisplay> display,
                     std::optional<std::uint64_t> total, std::string_view name)
        : inner_(std::move(inner)),
          display_(std::move(display)),
          bar_(display_->add(bar_prefix(name), total)),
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

    void restart() override {
        bar_->rewind();
        display_->tick();
    }

private:
    std::unique_ptr<ByteStream> inner_;
    std::shared_ptr<BarDisplay> display_;
    std::shared_ptr<Bar> bar_;
    std::string name_;
};

class BarWaitNotice final : public WaitNotice {
public:
    BarWaitNotice(std::shared_ptr<BarDisplay> display, std::shared_ptr<Bar> bar)
        : display_(std::move(display)), bar_(std::move(bar)) {}
    ~BarWaitNotice() override { display_->end_notice(bar_); }
    void update(const std::string& notice) override { display_->update_notice(bar_, notice); }

private:
    std::shared_ptr<BarDisplay> display_;
    std::shared_ptr<Bar> bar_;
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
    // The clone draws into the same block; two displays would each move the cursor over the
    // other's rows.
    return std::make_unique<BarsReporter>(display_);
}

std::unique_ptr<WaitNotice> BarsReporter::announce_wait(std::string_view name,
                                                        const std::string& notice) const {
    auto bar = display_->show_notice(bar_prefix(name), notice);
    // This also covers a display that is switched off: the notice is still written, as plain
    // lines.
    if (!bar) return ProgressReporter::announce_wait(name, notice);
    return std::make_unique<BarWaitNotice>(display_, std::move(bar));
}

}  // namespace tovik::progress
