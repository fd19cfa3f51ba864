// The display tables against hand-written expected text: the element parameter table ("None" for a
// parameter an element does not carry, 6 significant digits), the optics table with and without the
// slice detail, the whole-line result table (59 lines, 8 significant digits, right-adjusted), and the
// caller's stream state, which the tables must leave as they found it.
#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lattice_fixtures.hpp"

using namespace zolvex;
using namespace zolvex::testing;

namespace {

/// Standard output of `f`, captured by swapping the stream buffer of std::cout.
std::string captured(const std::function<void()>& f) {
    std::ostringstream buf;
    std::streambuf* old = std::cout.rdbuf(buf.rdbuf());
    try {
        f();
    } catch (...) {
        std::cout.rdbuf(old);
        throw;
    }
    std::cout.rdbuf(old);
    return buf.str();
}

/// `text` left-adjusted in a field of `width` (built with plain string operations).
std::string left(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}
std::string right(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}
std::string fields(const std::vector<std::string>& values) {
    std::string s;
    for (const auto& v : values)
        s += left(v, 14);
    return s;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', start)) {
        lines.push_back(text.substr(start, p - start));
        start = p + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start)); // an unterminated last line
    return lines;
}

const std::vector<std::string> KWD_HEADER = {
    "l",      "angle",   "k1",     "k2",      "k3",      "k4",     "e1",      "e2",    "nslice",
    "tilt",   "dnux",    "dnuy",   "betax1",  "alphax1", "betay1", "alphay1", "etax1", "etapx1",
    "betax2", "alphax2", "betay2", "alphay2", "etax2",   "etapx2", "VOLT",    "HARM",  "PHI"};
const std::vector<std::string> TWS_HEADER = {"coord",  "betax",   "alphax", "gammax", "betay",
                                             "alphay", "gammay",  "etax",   "etapx",  "nux",
                                             "nuy",    "dchromx", "dchromy"};
const std::vector<int> TWS_COLUMNS = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 19, 20};

/// START, RF (marker carrying k2 = 0 and VOLT = 1234567), D (drift), S (thick sextupole of 4 slices),
/// Q (quadrupole, 1 slice). The optics rows are filled by hand: every column of every row holds a
/// distinct value, so a wrong column or row shows in the text.
struct DisplayFixture : ::testing::Test {
    std::unique_ptr<CppCorvane> lat;

    /// Value of column c in optics row `row` of position `pos`.
    static double tws_value(int pos, int row, int c) { return pos * 1000.0 + row * 100.0 + c + 0.25; }

    void SetUp() override {
        ElementSpec rf = marker_spec("RF");
        rf.params = {{K2, 0.0}, {VOLT, 1234567.0}};
        const LineSpec line = {
            {rf}, {drift_spec("D", 0.5)}, {sext_spec("S", 0.2, 3.5, 4)}, {quad_spec("Q", 0.3, -1.25)}};
        lat = build_lattice("DISP", make_stat({.period = false}), line);
        for (std::uint64_t p = 0; p <= lat->length; ++p) {
            matrix& t = lat->line_items[p]->tws;
            for (int r = 0; r < t.rows; ++r)
                for (int c = 0; c < TWS_COUNT; ++c)
                    t(r, c) = tws_value(static_cast<int>(p), r, c);
        }
        // Values that show the 6 significant digits of the optics table.
        lat->line_items[4]->tws(-1, BETAX) = 1234567.0;
        lat->line_items[4]->tws(-1, ALPHAX) = -0.123456789;
        lat->line_items[4]->tws(-1, NUX) = 2.5e-9;
    }

    std::string optics_fields(int pos, int row) const {
        std::vector<std::string> v;
        for (int c : TWS_COLUMNS) {
            std::ostringstream os;
            os << tws_value(pos, row, c); // default notation, 6 digits: all these values fit exactly
            v.push_back(os.str());
        }
        return fields(v);
    }
};

TEST_F(DisplayFixture, ElementTableShowsNoneForAbsentParametersAndSixDigits) {
    const std::string out = captured([&] { EXPECT_EQ(lat->display_table(0, false), 0); });

    auto row = [](const std::string& no, const std::string& name,
                  const std::vector<std::pair<int, std::string>>& present) {
        std::vector<std::string> v(27, "None");
        for (const auto& [k, text] : present)
            v[k] = text;
        return left(no, 6) + left(name, 14) + fields(v) + "\n";
    };
    const std::string expected = left("No.", 6) + left("Name", 14) + fields(KWD_HEADER) + "\n" +
                                 row("0", "START", {}) + row("1", "RF", {{3, "0"}, {24, "1.23457e+06"}}) +
                                 row("2", "D", {{0, "0.5"}}) +
                                 row("3", "S", {{0, "0.2"}, {3, "3.5"}, {8, "4"}}) +
                                 row("4", "Q", {{0, "0.3"}, {2, "-1.25"}, {8, "1"}});
    EXPECT_EQ(out, expected);
}

TEST_F(DisplayFixture, OpticsTableHeaderAndRowsNameTheSameThirteenColumns) {
    const std::string out = captured([&] { lat->display_table(1, false); });
    const std::vector<std::string> lines = split_lines(out);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0] + "\n", left("No.", 6) + left("Name", 14) + fields(TWS_HEADER) + "\n");
    EXPECT_EQ(lines[0].substr(20 + 6 * 14, 14), left("gammay", 14));
    // Each row from the item's exit row (the last of the sextupole's four).
    EXPECT_EQ(lines[1] + "\n", left("0", 6) + left("START", 14) + optics_fields(0, 0) + "\n");
    EXPECT_EQ(lines[3] + "\n", left("2", 6) + left("D", 14) + optics_fields(2, 0) + "\n");
    EXPECT_EQ(lines[4] + "\n", left("3", 6) + left("S", 14) + optics_fields(3, 3) + "\n");
    // The seventh value is the gammay column of the row.
    EXPECT_EQ(lines[4].substr(20 + 6 * 14, 14), left("3306.25", 14));
    const std::string q_values =
        fields({"4000.25", "1.23457e+06", "-0.123457", "4003.25", "4004.25", "4005.25", "4006.25", "4007.25",
                "4008.25", "2.5e-09", "4012.25", "4019.25", "4020.25"});
    EXPECT_EQ(lines[5] + "\n", left("4", 6) + left("Q", 14) + q_values + "\n");
}

TEST_F(DisplayFixture, SliceDetailListsEverySliceOfMultiSliceElementsOnly) {
    const std::string plain = captured([&] { lat->display_table(1, false); });
    const std::string detail = captured([&] { lat->display_table(1, true); });
    std::vector<std::string> lines = split_lines(plain);
    std::string expected;
    for (int i = 0; i < 4; ++i)
        expected += lines[i] + "\n"; // header, START, RF, D: unchanged by the flag
    expected += left("3", 6) + left("S", 14) + ":\n";
    for (int s = 0; s < 4; ++s)
        expected += left(" ", 6) + left(std::to_string(s + 1), 14) + optics_fields(3, s) + "\n";
    expected += lines[5] + "\n"; // Q has one slice: unchanged
    EXPECT_EQ(detail, expected);
}

TEST_F(DisplayFixture, WholeLineTableHas59RightAdjustedLinesAndNoHeader) {
    for (int i = 0; i < GLB_COUNT; ++i)
        lat->glb[i] = 0.5 + i;
    lat->glb[DQX] = 1234567.0;
    lat->glb[DQY] = 3.14159265358979;
    lat->glb[H10010] = 1e12;
    lat->glb[INV_TAU] = -0.000123456789;
    const std::string out = captured([&] { EXPECT_EQ(lat->display_table(4, true), 0); });
    const std::vector<std::string> lines = split_lines(out);
    ASSERT_EQ(lines.size(), 60u);
    EXPECT_EQ(lines[59], "");
    EXPECT_EQ(out.find("No."), std::string::npos);
    EXPECT_EQ(out.find("START"), std::string::npos);
    EXPECT_EQ(lines[0], left("dQx", 14) + right("1234567", 14));
    EXPECT_EQ(lines[1], left("dQy", 14) + right("3.1415927", 14));
    EXPECT_EQ(lines[2], left("d2Qx", 14) + right("29.5", 14));
    EXPECT_EQ(lines[8], left("H10010", 14) + right("1e+12", 14));
    EXPECT_EQ(lines[34], left("DA", 14) + right("61.5", 14));
    EXPECT_EQ(lines[58], left("inv_tau", 14) + right("-0.00012345679", 14));
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

TEST_F(DisplayFixture, OtherTypesPrintNumberAndNameOnly) {
    const std::string out = captured([&] { lat->display_table(2, false); });
    EXPECT_EQ(out, left("No.", 6) + left("Name", 14) + "\n" + left("0", 6) + left("START", 14) + "\n" +
                       left("1", 6) + left("RF", 14) + "\n" + left("2", 6) + left("D", 14) + "\n" +
                       left("3", 6) + left("S", 14) + "\n" + left("4", 6) + left("Q", 14) + "\n");
}

TEST_F(DisplayFixture, CallerStreamStateIsRestoredAndDoesNotLeakIntoTheTable) {
    const std::string reference = captured([&] { lat->display_table(1, true); });
    const std::string reference_glb = captured([&] { lat->display_table(4, false); });

    const std::ios::fmtflags flags = std::cout.flags();
    const std::streamsize precision = std::cout.precision();
    const char fill = std::cout.fill();
    std::cout << std::fixed << std::showpos << std::uppercase << std::setprecision(3) << std::setfill('*')
              << std::right;
    const std::ios::fmtflags set_flags = std::cout.flags();

    const std::string out = captured([&] { lat->display_table(1, true); });
    const std::string out_glb = captured([&] { lat->display_table(4, false); });
    EXPECT_EQ(out, reference);
    EXPECT_EQ(out_glb, reference_glb);
    EXPECT_EQ(std::cout.flags(), set_flags);
    EXPECT_EQ(std::cout.precision(), 3);
    EXPECT_EQ(std::cout.fill(), '*');

    // A slice row outside the item's optics table throws from the row access; the state is restored.
    lat->line_items[3]->element->nslice = 6;
    EXPECT_THROW(captured([&] { lat->display_table(1, true); }), std::out_of_range);
    EXPECT_EQ(std::cout.flags(), set_flags);
    EXPECT_EQ(std::cout.precision(), 3);
    lat->line_items[3]->element->nslice = 4;

    std::cout.flags(flags);
    std::cout.precision(precision);
    std::cout.fill(fill);
}

} // namespace
