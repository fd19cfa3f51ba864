/*
 * Checks zolvex::matrix's element and row access with signed indices, where a negative index
 * counts back from the end of its dimension. It also checks the exact out_of_range text for each
 * rejected index, the fill constructor, and that copies and assignments own separate storage.
 */
#include <gtest/gtest.h>

#include "base/matrix.hpp"

using zolvex::matrix;

namespace {

// Runs f and returns the what() text of any out_of_range it throws, or "no exception" when f
// returns normally; any other exception type passes through.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "no exception";
}

TEST(Matrix, NegativeIndicesCountFromTheEnd) {
    matrix m(2, 3, 0.0);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = 10 * i + j;
    // A negative index adds the size: -2 + 2 rows gives row 0, and -3 + 3 columns gives column 0.
    EXPECT_EQ(&m(-2, -3), &m(0, 0));
    EXPECT_EQ(&m(1, 2), &m(-1, -1));
    EXPECT_EQ(m[-1], m[1]);
    EXPECT_EQ(m[1][2], 12.0);
}

TEST(Matrix, OutOfRangeMessages) {
    matrix m(2, 3, 0.0);
    struct Case {
        std::function<void()> access;
        const char* message;
    } cases[] = {
        {[&] { m(2, 0); }, "Index out of range in matrix::matrix(2,0)!"},
        {[&] { m(0, -4); }, "Index out of range in matrix::matrix(0,-4)!"},
        {[&] { m(-3, 1); }, "Index out of range in matrix::matrix(-3,1)!"},
        {[&] { m(0, 3); }, "Index out of range in matrix::matrix(0,3)!"},
        {[&] { m[2]; }, "Index out of range in matrix::matrix[2]!"},
        {[&] { m[-3]; }, "Index out of range in matrix::matrix[-3]!"},
    };
    // Valid indices run from -size to size - 1, so 2 and -3 miss the 2 rows and 3 and -4 miss the
    // 3 columns; the message repeats each index as written.
    for (const auto& c : cases) EXPECT_EQ(message_of(c.access), c.message);
}

TEST(Matrix, EmptyRejectsEveryAccess) {
    matrix m;
    EXPECT_EQ(message_of([&] { m(0, 0); }), "Index out of range in matrix::matrix(0,0)!");
    EXPECT_EQ(message_of([&] { m[0]; }), "Index out of range in matrix::matrix[0]!");
    matrix z(0, 44, 0.0);
    // With zero rows, -1 + 0 stays negative, so even the last-row index is refused.
    EXPECT_THROW(z[-1], std::out_of_range);
}

TEST(Matrix, FillAndSingleRowTable) {
    matrix t(1, 44, 0.0);
    EXPECT_EQ(t[0], t[-1]);
    for (int j = 0; j < 44; ++j) EXPECT_EQ(t(0, j), 0.0);
    matrix f(3, 2, 1.5);
    EXPECT_EQ(f(2, 1), 1.5);
}

TEST(Matrix, CopiesOwnTheirStorage) {
    matrix a(2, 2, 1.0);
    matrix b(a);
    matrix c(5, 5, 0.0);
    // Assigning into a 5x5 matrix takes a's 2x2 shape, as the rows check below shows.
    c = a;
    b(0, 0) = 7.0;
    c(1, 1) = 9.0;
    EXPECT_EQ(a(0, 0), 1.0);
    EXPECT_EQ(a(1, 1), 1.0);
    EXPECT_NE(a.data, b.data);
    EXPECT_NE(a.data, c.data);
    EXPECT_EQ(c.rows, 2);
    // Self-assignment must leave the contents in place, including the 9 written above.
    c = c;
    EXPECT_EQ(c(1, 1), 9.0);
}

} // namespace
