/*
 * Implements the storage of `matrix`: every constructor and the copy assignment go through
 * `assign_storage`, which owns the single `new[]`/`delete[]` pair, and the bounds checks of the
 * header call the two throwers out of line.
 */
#include "base/matrix.hpp"

#include <algorithm>
#include <new>

namespace zolvex {

// The new buffer is allocated before the old one is freed, so a failed allocation leaves the old
// data and sizes as they were; a zero-element shape stores a null pointer.
void matrix::assign_storage(int r, int c) {
    if (r < 0 || c < 0) throw std::invalid_argument("negative size in matrix::matrix");
    // The product is taken in `long`, not `int`: a 50000 x 50000 matrix needs 2.5e9 elements, more
    // than an `int` can hold.
    const long n = static_cast<long>(r) * c;
    double* fresh = n > 0 ? new double[n]() : nullptr;
    delete[] data;
    data = fresh;
    rows = r;
    cols = c;
}

matrix::matrix(int r, int c, double fill) {
    assign_storage(r, c);
    std::fill_n(data, static_cast<long>(r) * c, fill);
}

matrix::matrix(const matrix& other) {
    assign_storage(other.rows, other.cols);
    std::copy_n(other.data, static_cast<long>(rows) * cols, data);
}

matrix& matrix::operator=(const matrix& other) {
    if (this != &other) {
        assign_storage(other.rows, other.cols);
        std::copy_n(other.data, static_cast<long>(rows) * cols, data);
    }
    return *this;
}

matrix::~matrix() {
    rows = 0;
    cols = 0;
    delete[] data;
    data = nullptr;
}

void matrix::throw_element(int i, int j) {
    throw std::out_of_range("Index out of range in matrix::matrix(" + std::to_string(i) + "," + std::to_string(j) +
                            ")!");
}

void matrix::throw_row(int i) {
    throw std::out_of_range("Index out of range in matrix::matrix[" + std::to_string(i) + "]!");
}

} // namespace zolvex
