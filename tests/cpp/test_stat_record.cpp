/*
 * Checks the field table of the status record against the raw bytes of StatRecord. The table must
 * list its entries by rising offset, each aligned to its width and with its own key, and end
 * within the first 248 bytes; chosen entries are pinned to fixed offsets and types. A whole-record
 * copy must keep every byte, and copy_options must take every byte from the source except the four
 * derived fields and the last 8 bytes, which the target keeps.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "base/stat_fields.hpp"

using namespace zolvex;

namespace {

// The width follows from the type: Bool is 1 byte, UInt32 is 4, and every other type, such as
// Count, Int64 or Double, is 8.
std::size_t width_of(StatType t) {
    switch (t) {
    case StatType::Bool: return 1;
    case StatType::UInt32: return 4;
    default: return 8;
    }
}

TEST(StatRecord, FieldsTileTheRecordInOffsetOrder) {
    ASSERT_EQ(STAT_FIELDS.size(), 47u);
    EXPECT_STREQ(STAT_FIELDS.front().key, "misaligment");
    EXPECT_STREQ(STAT_FIELDS.back().key, "off_or_on_DA");
    std::set<std::string> keys;
    std::size_t end = 0;
    for (const auto& f : STAT_FIELDS) {
        // A field may leave padding before it but must not overlap the one before; for example,
        // period (Bool at 13) ends at 14, so npara at 16 passes.
        EXPECT_GE(f.offset, end) << f.key;
        EXPECT_EQ(f.offset % width_of(f.type), 0u) << f.key;
        end = f.offset + width_of(f.type);
        EXPECT_TRUE(keys.insert(f.key).second) << f.key;
    }
    EXPECT_LE(end, 248u); // revolution_frequency (no key) occupies the last 8 bytes
}

TEST(StatRecord, SelectedOffsets) {
    struct Case {
        const char* key;
        std::size_t offset;
        StatType type;
    } cases[] = {{"period", 13, StatType::Bool},     {"npara", 16, StatType::Count},
                 {"dp0", 56, StatType::Double},       {"expand", 72, StatType::Bool},
                 {"nperiods", 104, StatType::Count},  {"NP", 192, StatType::Int64},
                 {"max_da_range", 224, StatType::UInt32}, {"chrom_refpt", 232, StatType::Int64}};
    // The lookup scans the whole table, so a key listed twice would be checked twice, and a key
    // that is absent fails through found.
    for (const auto& c : cases) {
        bool found = false;
        for (const auto& f : STAT_FIELDS)
            if (std::string(f.key) == c.key) {
                found = true;
                EXPECT_EQ(f.offset, c.offset) << c.key;
                EXPECT_EQ(f.type, c.type) << c.key;
            }
        EXPECT_TRUE(found) << c.key;
    }
}

TEST(StatRecord, PlainBytesRoundTrip) {
    unsigned char bytes[256];
    // Since 37i + 11 is odd exactly when i is even, the bytes run 1, 0, 1, 0 and so on, and the
    // plain copy must give back all 256 of them, padding included.
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>((i * 37 + 11) & 1); // valid for the bool bytes too
    StatRecord rec;
    std::memcpy(&rec, bytes, 256);
    StatRecord copy = rec;
    EXPECT_EQ(std::memcmp(&copy, bytes, 256), 0);
}

// A lattice that takes a record from outside keeps its slice counts, its one-turn traces and its
// revolution frequency; every other byte (options, padding) comes from the record.
TEST(StatRecord, CopyOptionsKeepsTheDerivedFields) {
    // Source byte i and target byte 255 - i never match, because 255 is odd, so each output byte
    // shows which record it came from.
    unsigned char from_bytes[256], to_bytes[256];
    for (int i = 0; i < 256; ++i) {
        from_bytes[i] = static_cast<unsigned char>(i);
        to_bytes[i] = static_cast<unsigned char>(255 - i);
    }
    StatRecord from, to;
    std::memcpy(&from, from_bytes, 256);
    std::memcpy(&to, to_bytes, 256);
    copy_options(to, from);
    const auto* out = reinterpret_cast<const unsigned char*>(&to);
    // Byte ranges [begin, end) the lattice derives: totalslice, multipoleslice, Trx, Try (24 ... 55) and
    // the revolution frequency (248 ... 255).
    auto derived = [](int i) { return (i >= 24 && i < 56) || i >= 248; };
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(out[i], derived(i) ? to_bytes[i] : from_bytes[i]) << "byte " << i;
    // Exactly four table entries count as derived, and each must start inside the derived ranges;
    // the revolution frequency has no entry of its own.
    int named = 0;
    for (const auto& f : STAT_FIELDS)
        if (is_derived_field(f)) {
            ++named;
            EXPECT_TRUE(derived(static_cast<int>(f.offset))) << f.key;
        }
    EXPECT_EQ(named, 4);
}

} // namespace
