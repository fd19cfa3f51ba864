#pragma once
/// The core's dense row-major matrix of doubles. It only stores and indexes (fixed-size algebra uses
/// Eigen); every access is bounds-checked, negative indices count from the end.
#include <stdexcept>
#include <string>

namespace zolvex {

class matrix {
public:
    int rows = 0;
    int cols = 0;
    double* data = nullptr;

    matrix() = default;
    /// rows x cols elements, every one set to `fill`.
    matrix(int rows, int cols, double fill = 0.0);
    matrix(const matrix& other);
    matrix& operator=(const matrix& other);
    ~matrix();

    /// Element (i, j); -rows <= i < rows and -cols <= j < cols.
    double& operator()(int i, int j) const {
        if (i < -rows || i >= rows || j < -cols || j >= cols) throw_element(i, j);
        if (i < 0) i += rows;
        if (j < 0) j += cols;
        return data[static_cast<long>(i) * cols + j];
    }

    /// Pointer to the first of the `cols` doubles of row i; -rows <= i < rows.
    double* operator[](int i) const {
        if (i < -rows || i >= rows) throw_row(i);
        if (i < 0) i += rows;
        return data + static_cast<long>(i) * cols;
    }

private:
    [[noreturn]] static void throw_element(int i, int j);
    [[noreturn]] static void throw_row(int i);
    void assign_storage(int rows, int cols);
};

} // namespace zolvex
