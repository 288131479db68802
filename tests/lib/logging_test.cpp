/*
 * Logging is followed here from the filter text to the written line: parsing directives, deciding
 * by target and level, formatting, and the console and daily file outputs that combine these. A
 * ManualClock sets the day for the file outputs, so file names do not depend on when the tests
 * run. Outputs are read back from a temporary folder or stream. The init test changes the sink
 * shared by the whole process and has to empty it again.
 */
#include "lib/logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "test_support/temp_dir.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

using namespace std::chrono;
using spdlog::level::level_enum;

// A file that cannot be opened reads as empty text, so a check that something is absent needs
// another check that finds text in the same file.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// log_msg keeps views and copies nothing, so target and text must outlive the message; the
// literals passed in these tests do.
spdlog::details::log_msg message(std::string_view target, level_enum level, std::string_view text) {
    return spdlog::details::log_msg(spdlog::string_view_t(target.data(), target.size()), level,
                                    spdlog::string_view_t(text.data(), text.size()));
}

TEST(LogFilter, ParsesDirectivesOrRefusesTheWhole) {
    // Empty text is a valid filter without directives, which is not the same as none, the answer
    // for text that cannot be parsed.
    EXPECT_EQ(parse_log_filter(""), LogFilter{});
    EXPECT_EQ(parse_log_filter("quorvy_desktop=debug, qt=warn"),
              (LogFilter{{"quorvy_desktop", level_enum::debug}, {"qt", level_enum::warn}}));
    // A level alone gets the empty target, which is a prefix of all targets.
    EXPECT_EQ(parse_log_filter("info"), (LogFilter{{"", level_enum::info}}));
    // A value read from a file keeps its line end.
    EXPECT_EQ(parse_log_filter("qt=warn\r\n"), (LogFilter{{"qt", level_enum::warn}}));
    EXPECT_EQ(parse_log_filter("quorvy_desktop=loud"), std::nullopt);
    // One bad directive discards the good one before it as well. An empty target is refused when
    // the equals sign is written out.
    EXPECT_EQ(parse_log_filter("quorvy_desktop=info,=debug"), std::nullopt);
}

TEST(LogFilter, ConsoleFilterFallsBackOnlyWhenUnsetOrInvalid) {
    EXPECT_EQ(console_log_filter(nullptr), default_console_filter());
    EXPECT_EQ(console_log_filter("nonsense=nope"), default_console_filter());
    EXPECT_EQ(console_log_filter(""), LogFilter{});  // set but empty: nothing at all
}

TEST(LogFilter, PrefixMatchingWithTheLongestTargetDeciding) {
    // Targets match as plain prefixes, so quorvy_desktop also covers quorvy_desktop_lib::database:
    // info passes and debug does not. For quorvy_desktop_lib::sync::engine the first two entries
    // both match and the longer one decides, so info falls below warn and is refused. hyper
    // matches no entry and is refused even at err.
    const LogFilter filter = {{"quorvy_desktop", level_enum::info},
                              {"quorvy_desktop_lib::sync", level_enum::warn},
                              {"qt", level_enum::info}};
    struct Case {
        const char* target;
        level_enum level;
        bool allowed;
    };
    const Case cases[] = {
        {"quorvy_desktop_lib::database", level_enum::info, true},
        {"quorvy_desktop_lib::database", level_enum::debug, false},
        {"quorvy_desktop_lib::sync::engine", level_enum::info, false},
        {"quorvy_desktop_lib::sync::engine", level_enum::err, true},
        {"qt", level_enum::info, true},
        {"hyper", level_enum::err, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter_allows(filter, c.target, c.level), c.allowed) << c.target;
    }
    EXPECT_FALSE(filter_allows({}, "quorvy_desktop_lib::x", level_enum::err));
}

TEST(LogFilter, FileKeepsProgramDebugAndFrameworkInfo) {
    const LogFilter f = file_log_filter();
    EXPECT_TRUE(filter_allows(f, "quorvy_desktop_lib::db", level_enum::debug));
    EXPECT_FALSE(filter_allows(f, "quorvy_desktop_lib::db", level_enum::trace));
    EXPECT_FALSE(filter_allows(f, "qt", level_enum::debug));
    EXPECT_TRUE(filter_allows(f, "qt", level_enum::info));
}

TEST(LogLine, CarriesUtcTimeLevelTargetAndColourOnlyWhenAsked) {
    auto msg = message("quorvy_desktop_lib::x", level_enum::warn, "hello");
    // The 1500 milliseconds carry into the seconds, giving 10:00:01.500000. WARN has a second
    // blank before it because levels are padded to the width of DEBUG.
    msg.time = system_clock::time_point(sys_days{2026y / 3 / 5} + hours{10} + milliseconds{1500});
    EXPECT_EQ(format_log_line(msg, false),
              "2026-03-05T10:00:01.500000Z  WARN quorvy_desktop_lib::x: hello\n");
    EXPECT_NE(format_log_line(msg, true).find("\033["), std::string::npos);
    EXPECT_TRUE(console_colour_enabled(nullptr));
    EXPECT_TRUE(console_colour_enabled(""));
    EXPECT_FALSE(console_colour_enabled("1"));
}

TEST(DailyFile, StartsANewFileAtMidnightUtc) {
    TempDir dir;
    // One second before midnight; the two seconds added later lead to 00:00:01 on 6 March. The
    // messages themselves carry the real time, so the file's day must come from this clock.
    ManualClock clock(sys_days{2026y / 3 / 5} + hours{23} + minutes{59} + seconds{59});
    auto sink = UtcDailyFileSink::open(dir.path(), clock, file_log_filter());
    ASSERT_TRUE(sink) << sink.error();
    (*sink)->log(message("quorvy_desktop_lib::a", level_enum::info, "before"));
    clock.advance(seconds{2});
    (*sink)->log(message("quorvy_desktop_lib::a", level_enum::info, "after"));
    (*sink)->log(message("other_lib", level_enum::err, "dropped"));

    // The sink is still open here, so each line has to reach the file without waiting for the sink
    // to close.
    const auto day1 = slurp(dir.path() / "quorvy-desktop.log.2026-03-05");
    const auto day2 = slurp(dir.path() / "quorvy-desktop.log.2026-03-06");
    EXPECT_NE(day1.find("before"), std::string::npos);
    EXPECT_EQ(day1.find("after"), std::string::npos);
    EXPECT_NE(day2.find("after"), std::string::npos);
    EXPECT_EQ(day2.find("dropped"), std::string::npos);
    EXPECT_EQ(day1.find('\033'), std::string::npos);
}

TEST(DailyFile, AppendsToAnExistingFileAndFailsWhenItCannotOpen) {
    TempDir dir;
    ManualClock clock(sys_days{2026y / 1 / 2});
    const auto path = dir.path() / "quorvy-desktop.log.2026-01-02";
    std::ofstream(path) << "earlier line\n";
    {
        // The block ends the sink's life, which closes the file before it is read.
        auto sink = UtcDailyFileSink::open(dir.path(), clock, file_log_filter());
        ASSERT_TRUE(sink);
        (*sink)->log(message("quorvy_desktop_lib::a", level_enum::info, "later"));
    }
    const auto text = slurp(path);
    // rfind from position 0 asks whether the text starts with the earlier line, so the file was
    // not cut.
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
    EXPECT_NE(text.find("later"), std::string::npos);

    // A plain file in the place of a parent folder makes opening fail whatever rights the test
    // runs with.
    std::ofstream(dir.path() / "blocker") << "x";
    EXPECT_FALSE(UtcDailyFileSink::open(dir.path() / "blocker" / "logs", clock, file_log_filter()));
}

TEST(Logging, InitInstallsConsoleAndFileOutputsWithTheirOwnFilters) {
    TempDir dir;
    ManualClock clock(sys_days{2026y / 7 / 1});
    ASSERT_TRUE(init_logging({dir.path() / "logs", "", "1", &clock}));
    get_logger("quorvy_desktop_lib::test")->debug("file only");
    const auto text = slurp(dir.path() / "logs" / "quorvy-desktop.log.2026-07-01");
    EXPECT_NE(text.find("DEBUG quorvy_desktop_lib::test: file only"), std::string::npos);
    // The sink outlives this test, while the installed outputs were set up with the local clock
    // and folder, so they must go first.
    process_log_sink()->set_sinks({});
}

}  // namespace
}  // namespace quorvy

namespace quorvy {
namespace {

std::string console_output(LogFilter filter, bool colour) {
    std::FILE* out = std::tmpfile();
    {
        // The sink ends before the stream is read back. It must leave the stream open, since the
        // rewind, the reading and the fclose follow.
        ConsoleSink sink(std::move(filter), colour, out);
        sink.log(message("quorvy_desktop_lib::a", level_enum::info, "shown"));
        sink.log(message("quorvy_desktop_lib::a", level_enum::debug, "hidden"));
    }
    std::rewind(out);
    std::string text;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    std::fclose(out);
    return text;
}

TEST(Console, NoColorAndFilterRules) {
    const auto plain = console_output(console_log_filter(nullptr), console_colour_enabled("1"));
    EXPECT_NE(plain.find("INFO quorvy_desktop_lib::a: shown"), std::string::npos);
    EXPECT_EQ(plain.find("hidden"), std::string::npos);
    EXPECT_EQ(plain.find('\033'), std::string::npos);
    // An unparsable filter behaves exactly like no filter.
    const auto without_time = [](const std::string& line) { return line.substr(line.find(' ')); };
    // The two runs differ in their time stamps, so each text is compared from its first blank on.
    EXPECT_EQ(without_time(console_output(console_log_filter("x=?"), false)), without_time(plain));
    EXPECT_NE(console_output(console_log_filter(nullptr), console_colour_enabled("")).find('\033'),
              std::string::npos);
    EXPECT_EQ(console_output(console_log_filter(""), false), "");
}

}  // namespace
}  // namespace quorvy
