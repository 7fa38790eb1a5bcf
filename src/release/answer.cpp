/*
 * Decodes the release service's JSON while it is being parsed and picks the one release of a
 * product code. The parser's callbacks work on a stack of frames for the open objects and arrays:
 * the top frame decides whether the next value is stored, skipped or refused. The strings of a
 * release collect in one scratch release, which joins its product code's list only when its
 * closing bracket has passed the checks. The finished map then goes to select_latest, which
 * insists on exactly one entry.
 */
#include "release/answer.h"

#include <array>
#include <optional>

#include "json/json_reader.h"

namespace tovik::release {
namespace {

// The order matters: it is the order of the strings in a release written as an array, and its
// indexes are the ones field_slot and seen_ use.
constexpr std::array<const char*, 3> field_names = {"date", "type", "version"};

// Reads the answer as the parser walks it, so that repeated or missing
// release members are seen (a document tree would silently keep one).
class AnswerReader final : public JsonEvents {
public:
    Answer answer;

    bool null() override { return scalar("null", nullptr); }
    bool boolean(bool) override { return scalar("boolean", nullptr); }
    bool number_integer(number_integer_t) override { return scalar("integer", nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar("integer", nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar("floating point", nullptr); }
    bool string(string_t& value) override { return scalar("string", &value); }
    bool binary(binary_t&) override { return scalar("binary", nullptr); }

    bool start_object(std::size_t) override {
        if (!enter()) return false;
        switch (top()) {
            case Frame::none:
                return push(Frame::answer);
            case Frame::answer:
                return fail("invalid type: map, expected a sequence of releases");
            case Frame::releases:
                return start_release(Frame::release_object);
            case Frame::release_object:
                if (current_field() >= 0) return fail("invalid type: map, expected a string");
                // Inside an ignored member each nested object or array gets its own skip frame, so
                // that its end pops that frame and not the release's.
                return push(Frame::skip);
            case Frame::release_tuple:
                return fail("invalid type: map, expected a string");
            case Frame::skip:
                return push(Frame::skip);
        }
        return false;
    }

    bool start_array(std::size_t) override {
        if (!enter()) return false;
        switch (top()) {
            case Frame::none:
                return fail("invalid type: sequence, expected a map of product codes");
            case Frame::answer: {
                // A product code given again replaces its earlier list.
                answer[key_] = {};
                // The pointer stays good while other product codes are added, since a std::map
                // does not move its values. Looking the list up by key_ later would fail, as the
                // releases' member names overwrite it.
                list_ = &answer[key_];
                return push(Frame::releases);
            }
            case Frame::releases:
                return start_release(Frame::release_tuple);
            case Frame::release_object:
                if (current_field() >= 0) return fail("invalid type: sequence, expected a string");
                return push(Frame::skip);
            case Frame::release_tuple:
                return fail("invalid type: sequence, expected a string");
            case Frame::skip:
                return push(Frame::skip);
        }
        return false;
    }

    bool key(string_t& name) override {
        key_ = name;
        if (top() == Frame::release_object) {
            const int field = current_field();
            // A field counts as seen once its string is stored, so a second "date" fails here
            // before its value is read. Names inside ignored members are not checked, as the top
            // frame is then skip.
            if (field >= 0 && seen_[static_cast<std::size_t>(field)])
                return fail(std::string("duplicate field `") + field_names[static_cast<std::size_t>(field)] +
                            "`");
        }
        return true;
    }

    bool end_object() override {
        if (top() == Frame::release_object) {
            // The first gap in table order is reported: a release with only "version" fails with
            // "missing field `date`".
            for (std::size_t i = 0; i < field_names.size(); ++i)
                if (!seen_[i]) return fail(std::string("missing field `") + field_names[i] + "`");
            list_->push_back(release_);
        }
        return close();
    }

    bool end_array() override {
        if (top() == Frame::release_tuple) {
            // Catches arrays that are too short: two strings leave the index at 2 and give
            // "invalid length 2". A fourth scalar has already failed in scalar.
            if (tuple_index_ != field_names.size())
                return fail("invalid length " + std::to_string(tuple_index_) + ", expected 3 elements");
            list_->push_back(release_);
        }
        return close();
    }

private:
    // none stands for the empty stack and is never pushed.
    enum class Frame { none, answer, releases, release_object, release_tuple, skip };

    Frame top() const { return frames_.empty() ? Frame::none : frames_.back(); }
    bool push(Frame frame) {
        frames_.push_back(frame);
        return true;
    }
    bool close() {
        frames_.pop_back();
        leave();
        return true;
    }

    // The result is -1 for a name that is no release field, so callers test the sign before using
    // it as an index.
    int current_field() const {
        for (std::size_t i = 0; i < field_names.size(); ++i)
            if (key_ == field_names[i]) return static_cast<int>(i);
        return -1;
    }

    // Everything kept for one release is reset here; marks or an index left from the previous one
    // would make the next fail as duplicate or too long.
    bool start_release(Frame frame) {
        release_ = Release{};
        seen_ = {};
        tuple_index_ = 0;
        return push(frame);
    }

    std::string* field_slot(std::size_t index) {
        switch (index) {
            case 0:
                return &release_.date;
            case 1:
                return &release_.type;
            default:
                return &release_.version;
        }
    }

    // text is null for every kind but string, which is how both release frames refuse other types.
    // The string is moved out of the parser's value, not copied.
    bool scalar(const char* kind, string_t* text) {
        switch (top()) {
            case Frame::none:
                return fail(std::string("invalid type: ") + kind + ", expected a map of product codes");
            case Frame::answer:
                return fail(std::string("invalid type: ") + kind + ", expected a sequence of releases");
            case Frame::releases:
                return fail(std::string("invalid type: ") + kind + ", expected a release");
            case Frame::release_object: {
                const int field = current_field();
                if (field < 0) return true;  // other members are ignored
                if (text == nullptr)
                    return fail(std::string("invalid type: ") + kind + ", expected a string");
                *field_slot(static_cast<std::size_t>(field)) = std::move(*text);
                seen_[static_cast<std::size_t>(field)] = true;
                return true;
            }
            case Frame::release_tuple:
                // Tested before the type, so a fourth scalar of whatever kind is a length error:
                // index 3 gives "invalid length 4".
                if (tuple_index_ >= field_names.size())
                    return fail("invalid length " + std::to_string(tuple_index_ + 1) +
                                ", expected 3 elements");
                if (text == nullptr)
                    return fail(std::string("invalid type: ") + kind + ", expected a string");
                *field_slot(tuple_index_++) = std::move(*text);
                return true;
            case Frame::skip:
                return true;
        }
        return false;
    }

    std::vector<Frame> frames_;
    std::string key_;
    std::vector<Release>* list_ = nullptr;
    Release release_;
    std::array<bool, 3> seen_{};
    std::size_t tuple_index_ = 0;
};

}  // namespace

Result<Answer> decode_answer(std::string_view text) {
    AnswerReader reader;
    // A failed read returns here, and the partly filled answer is dropped with the reader.
    TOVIK_TRY(read_json_events(text, reader));
    return std::move(reader.answer);
}

Result<Release> select_latest(const Answer& answer, const std::string& product_code,
                              const std::string& base_url) {
    const auto found = answer.find(product_code);
    if (found == answer.end())
        return ChainedError("response from " + base_url + " did not contain product code " + product_code);
    const auto& releases = found->second;
    if (releases.empty()) return ChainedError("no latest release found for product code " + product_code);
    // Several entries are an error rather than a choice, since nothing here compares dates or
    // versions.
    if (releases.size() > 1)
        return ChainedError("got more than one latest release for product code " + product_code);
    return releases.front();
}

}  // namespace tovik::release
