#include "json/json_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "json/json_string.h"

namespace tovik {

namespace {

// A non-negative integer of any size, with the few operations the digit
// search needs. Numbers are built from the value's bits alone, so the
// digits are the same on every host, whatever its C library's conversions
// do, and no maths library is needed at start-up.
class BigNumber {
public:
    explicit BigNumber(std::uint64_t value) {
        for (; value != 0; value >>= 32) words_.push_back(static_cast<std::uint32_t>(value));
    }

    BigNumber& shift_left(int bits) {
        if (words_.empty()) return *this;
        words_.insert(words_.begin(), static_cast<std::size_t>(bits / 32), 0);
        if (const int rest = bits % 32; rest != 0) {
            std::uint32_t carry = 0;
            for (auto& word : words_) {
                const std::uint32_t next = word >> (32 - rest);
                word = word << rest | carry;
                carry = next;
            }
            if (carry != 0) words_.push_back(carry);
        }
        return *this;
    }

    BigNumber& multiply(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (auto& word : words_) {
            const std::uint64_t product = std::uint64_t{word} * factor + carry;
            word = static_cast<std::uint32_t>(product);
            carry = product >> 32;
        }
        if (carry != 0) words_.push_back(static_cast<std::uint32_t>(carry));
        trim();
        return *this;
    }

    BigNumber& multiply_by_power_of_ten(int count) {
        for (int i = 0; i < count; ++i) multiply(10);
        return *this;
    }

    friend BigNumber operator+(const BigNumber& a, const BigNumber& b) {
        BigNumber sum(0);
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < std::max(a.words_.size(), b.words_.size()) || carry != 0; ++i) {
            carry += std::uint64_t{a.word(i)} + b.word(i);
            sum.words_.push_back(static_cast<std::uint32_t>(carry));
            carry >>= 32;
        }
        sum.trim();
        return sum;
    }

    // Requires *this >= other.
    BigNumber& subtract(const BigNumber& other) {
        std::int64_t borrow = 0;
        for (std::size_t i = 0; i < words_.size(); ++i) {
            std::int64_t difference = std::int64_t{words_[i]} - other.word(i) - borrow;
            borrow = difference < 0 ? 1 : 0;
            words_[i] = static_cast<std::uint32_t>(difference + (borrow << 32));
        }
        trim();
        return *this;
    }

    friend std::strong_ordering operator<=>(const BigNumber& a, const BigNumber& b) {
        if (a.words_.size() != b.words_.size()) return a.words_.size() <=> b.words_.size();
        for (std::size_t i = a.words_.size(); i-- > 0;)
            if (a.words_[i] != b.words_[i]) return a.words_[i] <=> b.words_[i];
        return std::strong_ordering::equal;
    }
    friend bool operator==(const BigNumber& a, const BigNumber& b) { return a.words_ == b.words_; }

private:
    std::uint32_t word(std::size_t i) const { return i < words_.size() ? words_[i] : 0; }
    void trim() {
        while (!words_.empty() && words_.back() == 0) words_.pop_back();
    }

    std::vector<std::uint32_t> words_;  // least significant first
};

// The shortest digits that read back to the positive finite `value`, the
// closest to it where several of that length do, and their exponent:
// value = d.ddd x 10^exponent. This is the free-format method of Steele,
// White, Burger and Dybvig: value = r/s exactly, and the numbers that read
// back as it lie between (r - m_low)/s and (r + m_high)/s; digits are taken
// until the rest falls within that margin.
void shortest_digits(double value, std::string& digits, int& exponent) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto biased = static_cast<int>(bits >> 52 & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t mantissa = biased == 0 ? fraction : fraction | std::uint64_t{1} << 52;
    const int binary_exponent = (biased == 0 ? 1 : biased) - 1075;  // value = mantissa x 2^binary_exponent
    // Reading rounds halfway cases to an even mantissa, so the margins'
    // ends read back as the value when its mantissa is even.
    const bool ends_read_back = mantissa % 2 == 0;
    // Just above a power of two, the gap to the number below is half the
    // gap to the one above.
    const bool narrow_below = fraction == 0 && biased > 1;

    BigNumber r(mantissa), s(1), m_high(1), m_low(1);
    const int shift = narrow_below ? 2 : 1;
    r.shift_left(shift);
    s.shift_left(shift);
    if (narrow_below) m_high.shift_left(1);
    if (binary_exponent >= 0) {
        r.shift_left(binary_exponent);
        m_high.shift_left(binary_exponent);
        m_low.shift_left(binary_exponent);
    } else {
        s.shift_left(-binary_exponent);
    }

    // value < 10^k, first estimated from the binary exponent (log10(2) is
    // about 78913 / 2^18), then corrected.
    const int bit_length = 64 - std::countl_zero(mantissa);
    int k = ((binary_exponent + bit_length) * 78913) >> 18;
    if (k >= 0) {
        s.multiply_by_power_of_ten(k);
    } else {
        r.multiply_by_power_of_ten(-k);
        m_high.multiply_by_power_of_ten(-k);
        m_low.multiply_by_power_of_ten(-k);
    }
    const auto reaches = [&](const BigNumber& high, const BigNumber& limit) {
        return ends_read_back ? high >= limit : high > limit;
    };
    while (reaches(r + m_high, s)) {
        s.multiply(10);
        ++k;
    }
    while (!reaches(BigNumber(r + m_high).multiply(10), s)) {
        r.multiply(10);
        m_high.multiply(10);
        m_low.multiply(10);
        --k;
    }

    digits.clear();
    for (;;) {
        r.multiply(10);
        m_high.multiply(10);
        m_low.multiply(10);
        char digit = '0';
        while (r >= s) {
            r.subtract(s);
            ++digit;
        }
        const bool low_enough = ends_read_back ? r <= m_low : r < m_low;
        const bool high_enough = reaches(r + m_high, s);
        if (!low_enough && !high_enough) {
            digits += digit;
            continue;
        }
        // The last digit: rounded up where only that reads back, or where
        // both do and the value is nearer the upper one (to the even one of
        // two as near).
        if (high_enough && !low_enough) {
            ++digit;
        } else if (high_enough) {
            const auto twice_rest = BigNumber(r).shift_left(1) <=> s;
            if (twice_rest > 0 || (twice_rest == 0 && (digit - '0') % 2 == 1)) ++digit;
        }
        digits += digit;
        break;
    }
    exponent = k - 1;
}

}  // namespace

std::string number_text(double value) {
    const bool negative = std::signbit(value);
    std::string digits;
    int exponent = 0;
    if (value == 0) {
        digits = "0";
    } else {
        shortest_digits(negative ? -value : value, digits, exponent);
    }
    const std::string sign = negative ? "-" : "";
    const auto count = static_cast<int>(digits.size());

    // Integral values keep a fraction of zero at every magnitude.
    if (exponent >= count - 1) return sign + digits + std::string(exponent - (count - 1), '0') + ".0";
    std::string fixed;
    if (exponent >= 0)
        fixed = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    else
        fixed = "0." + std::string(-exponent - 1, '0') + digits;
    std::string scientific = digits.substr(0, 1);
    if (count > 1) scientific += "." + digits.substr(1);
    scientific += "e" + std::to_string(exponent);
    return sign + (scientific.size() < fixed.size() ? scientific : fixed);
}

namespace {

void write_compact(const nlohmann::json& value, std::string& out) {
    using nlohmann::json;
    switch (value.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ',';
                first = false;
                out += json_string(key);
                out += ':';
                write_compact(member, out);
            }
            out += '}';
            break;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                write_compact(item, out);
            }
            out += ']';
            break;
        }
        case json::value_t::string:
            out += json_string(value.get_ref<const std::string&>());
            break;
        case json::value_t::number_float:
            if (!std::isfinite(value.get<double>())) throw std::domain_error("number out of range");
            out += number_text(value.get<double>());
            break;
        default:
            out += value.dump(-1, ' ', false, json::error_handler_t::strict);
    }
}

}  // namespace

Result<std::string> compact_json(const nlohmann::json& value) {
    try {
        std::string out;
        write_compact(value, out);
        return out;
    } catch (const std::exception& e) {
        return ChainedError(std::string("Failed to write JSON: ") + e.what());
    }
}

}  // namespace tovik
