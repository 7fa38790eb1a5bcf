/*
 * Covers the path from a folder of pid files to a map of records: the file name gives the process
 * id, the content gives the port and secret, and read_pid_records_in combines both over a folder.
 * The two parsers are tested on their own first, then the reader on real temporary folders. An
 * entry that fails either parser is left out without failing the read, unless no record remains at
 * all.
 */
#include <gtest/gtest.h>

#include "log/log.h"
#include "open/pid_records.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tovik::open {
namespace {

using test::TempDir;
using test::write_file;

TEST(OpenPidRecords, PidFileNames) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> pid;
    };
    // The name must be plain ASCII digits with at most one leading plus, and leading zeros are
    // accepted, so "007" gives 7. 18446744073709551615 is 2^64 - 1, the largest value that fits;
    // one more must be refused, not wrapped round to 0.
    const Case cases[] = {
        {"42", 42},
        {"+42", 42},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-42", std::nullopt},
        {"++42", std::nullopt},
        {"42.json", std::nullopt},
        {"42.tmp", std::nullopt},
        {" 42", std::nullopt},
        {"4 2", std::nullopt},
        {"\xD9\xA4", std::nullopt},  // a digit outside ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pid_file_name(c.name), c.pid) << c.name;
}

TEST(OpenPidRecords, ProcDataForms) {
    struct Case {
        std::string content;
        std::optional<std::int32_t> port;  // nothing: the file is invalid
        // Rows that give only a content and a port expect this secret; the escape row names its
        // own.
        std::string secret = "s";
    };
    // Objects take their members in either order and ignore unknown ones, while an array must be
    // exactly port, then secret. The port has to be written as an integer within 32 signed bits:
    // 2147483647 passes and 2147483648 does not, and 6543.0 is refused although its value is
    // whole. A repeated member is invalid even when both values agree, as is anything but white
    // space after the record.
    const Case cases[] = {
        {R"({"port": 6543, "secret": "s"})", 6543},
        {R"({"secret":"s","port":6543})", 6543},
        {" \r\n\t{\"port\":6543,\"secret\":\"s\",\"version\":{\"x\":[1,2]}}\n ", 6543},
        {R"([6543, "s"])", 6543},
        {R"({"port": 0, "secret": "s"})", 0},
        {R"({"port": -1, "secret": "s"})", -1},
        {R"({"port": 2147483647, "secret": "s"})", 2147483647},
        {R"({"port": -2147483648, "secret": "s"})", -2147483648},
        {R"({"port": 1, "secret": "q\"b\\s\u0001"})", 1, "q\"b\\s\x01"},
        // Invalid files:
        {R"({"port": 2147483648, "secret": "s"})", std::nullopt},
        {R"({"port": -2147483649, "secret": "s"})", std::nullopt},
        {R"({"port": 6543.0, "secret": "s"})", std::nullopt},
        {R"({"port": 6.543e3, "secret": "s"})", std::nullopt},
        {R"({"port": 1e2, "secret": "s"})", std::nullopt},
        {R"({"port": 99999999999999999999, "secret": "s"})", std::nullopt},
        {R"({"port": "6543", "secret": "s"})", std::nullopt},
        {R"({"port": 6543, "secret": 5})", std::nullopt},
        {R"({"port": 6543})", std::nullopt},
        {R"({"secret": "s"})", std::nullopt},
        {R"({"port": 6543, "port": 6543, "secret": "s"})", std::nullopt},
        {R"({"port": 6543, "secret": "s", "secret": "t"})", std::nullopt},
        {R"([6543])", std::nullopt},
        {R"([6543, "s", 1])", std::nullopt},
        {R"(["s", 6543])", std::nullopt},
        {R"({"port": 6543, "secret": "s"} x)", std::nullopt},
        {R"({"port": 6543, "secret": "s"}{})", std::nullopt},
        {"\xEF\xBB\xBF{\"port\": 6543, \"secret\": \"s\"}", std::nullopt},
        {"", std::nullopt},
        {"6543", std::nullopt},
        {"{\"port\": 6543, \"secret\": \"\\ud800\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto data = parse_proc_data(c.content);
        if (!c.port) {
            EXPECT_FALSE(data.has_value()) << c.content;
            // An invalid file has no data to compare, and reading through the empty optional below
            // would be undefined.
            continue;
        }
        ASSERT_TRUE(data.has_value()) << c.content;
        EXPECT_EQ(data->port, *c.port) << c.content;
        EXPECT_EQ(data->secret, c.secret) << c.content;
    }
}

TEST(OpenPidRecords, NestingIsLimitedTo128Levels) {
    // The object counts as one level and the brackets supply the others: 128 levels are the object
    // plus 127 nested arrays, the deepest record accepted.
    auto with_depth = [](int levels) {
        // The record itself is the first level.
        return R"({"port": 1, "secret": "s", "x": )" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(parse_proc_data(with_depth(128)).has_value());
    EXPECT_FALSE(parse_proc_data(with_depth(129)).has_value());
    // Far beyond the limit the answer must still be an ordinary refusal; a parser that recursed
    // this deep could exhaust the stack and end the whole test run.
    EXPECT_FALSE(parse_proc_data(with_depth(100000)).has_value());
}

TEST(OpenPidRecords, ReadsValidFilesAndSkipsTheRestSilently) {
    TempDir dir;
    const auto proc = dir / "proc";
    // Only this entry and the next have both a valid name and valid content. Each later one breaks
    // a single condition: the name, the content, or being a file at all.
    write_file(proc / "100", R"({"port": 6543, "secret": "pid-test-first", "version": "1"})");
    write_file(proc / "+200", R"([7000, "pid-test-second"])");
    write_file(proc / "300.json", R"({"port": 1, "secret": "misnamed"})");
    write_file(proc / "-4", R"({"port": 1, "secret": "negative"})");
    write_file(proc / "400", R"({"port": 6543.0, "secret": "fraction"})");
    write_file(proc / "500", "\xFF\xFE not text");
    write_file(proc / "600" / "inner", "a directory named like a pid");
    // The literal is split because a hex escape takes every hex digit that follows, so "\xFF7"
    // would be read as one escape too large for a char. The byte 0xFF cannot occur in UTF-8, which
    // makes the name invalid text.
    write_file(proc /
                   "\xFF"
                   "7",
               R"({"port": 1, "secret": "bad name"})");

    log::setup_from("info");
    testing::internal::CaptureStdout();
    auto records = read_pid_records_in(proc);
    const std::string output = testing::internal::GetCapturedStdout();
    log::setup_from("");

    ASSERT_TRUE(records.ok()) << records.error().full_chain();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(records->at(100).port, 6543);
    EXPECT_EQ(records->at(100).secret, "pid-test-first");
    EXPECT_EQ(records->at(200).port, 7000);
    EXPECT_EQ(records->at(200).secret, "pid-test-second");

    EXPECT_NE(output.find("Caches/proc dir: " + log::debug_form(proc.string())), std::string::npos) << output;
    // (The temporary directory's name and the times may hold any digits:
    // the pids are looked for in their own line.)
    const std::size_t pids_at = output.find("Pids: ");
    ASSERT_NE(pids_at, std::string::npos) << output;
    // The slice runs from "Pids: " up to the end of that line. The assertion above has to come
    // first, since substr throws when its start lies past the end.
    const std::string pids = output.substr(pids_at, output.find('\n', pids_at) - pids_at);
    EXPECT_NE(pids.find("100"), std::string::npos) << pids;
    EXPECT_NE(pids.find("6543"), std::string::npos) << pids;
    // The log may show ids and ports, but a secret must not appear anywhere in the output.
    EXPECT_EQ(output.find("pid-test-first"), std::string::npos);
    EXPECT_EQ(output.find("pid-test-second"), std::string::npos);
    // Nothing about the skipped entries.
    EXPECT_EQ(output.find("misnamed"), std::string::npos);
    EXPECT_EQ(output.find("300.json"), std::string::npos);
    EXPECT_EQ(pids.find("300"), std::string::npos) << pids;
}

// Both names parse to 42, so the map has room for one of them. Either port is accepted, because
// the order in which a directory lists its entries is not fixed.
TEST(OpenPidRecords, TwoNamesForOneProcessKeepOneRecord) {
    TempDir dir;
    write_file(dir / "42", R"([1, "pid-test-secret-one"])");
    write_file(dir / "+42", R"([2, "pid-test-secret-two"])");
    auto records = read_pid_records_in(dir.path());
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), 1u);
    EXPECT_TRUE(records->at(42).port == 1 || records->at(42).port == 2);
}

// A folder that cannot be read and a readable folder without a single pid file are separate errors
// with their own messages.
TEST(OpenPidRecords, Errors) {
    TempDir dir;
    auto missing = read_pid_records_in(dir / "no-such-dir");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), test::missing_directory_error());

    write_file(dir / "notes.txt", "text");
    // The content is a valid record, but the suffix disqualifies the name, so the folder still
    // counts as having no pid files.
    write_file(dir / "12345.tmp", R"([1, "s"])");
    auto none = read_pid_records_in(dir.path());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "Can't find any pid files in caches/proc directory");
}

}  // namespace
}  // namespace tovik::open
