// Display tables of a lattice on standard output: the element parameters of every placed element
// (type 0), a selection of optics columns at every placed element, optionally slice by slice (type 1),
// and the whole-line results from the chromaticities onwards (type 4).
//
// Field formats: the position number is left-adjusted in width 6, the element name in width 14, every
// element or optics value left-adjusted in width 14 in default floating notation with 6 significant
// digits; whole-line results are right-adjusted in width 14 with 8 significant digits. The caller's
// stream state (flags, precision, fill) is restored when a table or row is finished, also when a row
// access throws.
#include <array>
#include <iomanip>
#include <ios>
#include <ostream>

#include "base/console.hpp"
#include "engine/corvane.hpp"

namespace zolvex {

namespace {

/// The optics columns of the "TWS" table, in print order: coord, the Twiss functions of both planes,
/// the horizontal dispersion, the phase advances and the element's own chromaticity.
constexpr std::array<int, 13> TWS_DISPLAY_COLUMNS{COORD, BETAX, ALPHAX, GAMMAX, BETAY,   ALPHAY, GAMMAY,
                                                  ETAX,  ETAPX, NUX,    NUY,    DCHROMX, DCHROMY};

/// First and last whole-line result of the type-4 table: dQx ... inv_tau.
constexpr int GLB_DISPLAY_FIRST = DQX;
constexpr int GLB_DISPLAY_LAST = INV_TAU;

constexpr int NUMBER_WIDTH = 6;
constexpr int FIELD_WIDTH = 14;
constexpr int VALUE_PRECISION = 6;
constexpr int GLB_PRECISION = 8;

/// Saves the stream's formatting state and restores it on scope exit; starts from a known state
/// (decimal, default floating notation, no forced sign or point, blank fill).
class FormatGuard {
public:
    explicit FormatGuard(std::ostream& os)
        : os_(os), flags_(os.flags()), precision_(os.precision()), fill_(os.fill()) {
        os_.unsetf(std::ios::floatfield | std::ios::showpos | std::ios::showpoint | std::ios::uppercase |
                   std::ios::showbase | std::ios::boolalpha);
        os_.setf(std::ios::dec, std::ios::basefield);
        os_.fill(' ');
    }
    FormatGuard(const FormatGuard&) = delete;
    FormatGuard& operator=(const FormatGuard&) = delete;
    ~FormatGuard() {
        os_.flags(flags_);
        os_.precision(precision_);
        os_.fill(fill_);
        os_.width(0);
    }

private:
    std::ostream& os_;
    std::ios::fmtflags flags_;
    std::streamsize precision_;
    char fill_;
};

/// One element or optics value: left-adjusted in width 14, 6 significant digits.
void value_field(std::ostream& os, double v) {
    os << std::left << std::setw(FIELD_WIDTH) << std::setprecision(VALUE_PRECISION) << v;
}

void text_field(std::ostream& os, const char* text) {
    os << std::left << std::setw(FIELD_WIDTH) << text;
}

void optics_fields(std::ostream& os, const double* row) {
    for (int c : TWS_DISPLAY_COLUMNS)
        value_field(os, row[c]);
}

bool carries_param(const CppElement* e, int key) {
    for (int k : e->param_keys)
        if (k == key)
            return true;
    return false;
}

} // namespace

int CppCorvane::display_table(int type, bool all_slices) {
    std::ostream& os = console::stream();
    const FormatGuard guard(os);

    if (type != 4)
        os << std::left << std::setw(NUMBER_WIDTH) << "No." << std::setw(FIELD_WIDTH) << "Name";
    os.precision(GLB_PRECISION);
    switch (type) {
    case 0:
        for (int k = 0; k < KWD_COUNT; ++k)
            text_field(os, KWD_NAMES.at(k).c_str());
        os << '\n';
        break;
    case 1:
        for (int c : TWS_DISPLAY_COLUMNS)
            text_field(os, TWS_NAMES.at(c).c_str());
        os << '\n';
        break;
    case 4:
        for (int i = GLB_DISPLAY_FIRST; i <= GLB_DISPLAY_LAST; ++i)
            os << std::left << std::setw(FIELD_WIDTH) << GLB_NAMES.at(i) << std::right
               << std::setw(FIELD_WIDTH) << std::setprecision(GLB_PRECISION) << glb[i] << '\n';
        os << '\n' << std::flush;
        return 0;
    default:
        os << '\n';
        break;
    }
    for (std::uint64_t p = 0; p <= length; ++p)
        display_row(line_items[p], type, all_slices);
    os << std::flush;
    return 0;
}

void CppCorvane::display_row(LineItem* item, int type, bool all_slices) {
    std::ostream& os = console::stream();
    const FormatGuard guard(os);
    const CppElement* e = item->element;

    os << std::left << std::setw(NUMBER_WIDTH) << item->index << std::setw(FIELD_WIDTH) << e->name;
    os.precision(GLB_PRECISION);
    switch (type) {
    case 0:
        for (int k = 0; k < KWD_COUNT; ++k) {
            if (carries_param(e, k))
                value_field(os, e->param(k));
            else
                text_field(os, "None");
        }
        os << '\n';
        break;
    case 1:
        if (!all_slices || e->nslice < 2) {
            optics_fields(os, item->tws[-1]);
            os << '\n';
        } else {
            os << ":\n";
            for (std::uint64_t s = 0; s < e->nslice; ++s) {
                // A slice beyond the item's optics rows throws std::out_of_range from the row access.
                const double* row = item->tws[static_cast<int>(s)];
                os << std::left << std::setw(NUMBER_WIDTH) << " " << std::setw(FIELD_WIDTH) << s + 1;
                optics_fields(os, row);
                os << '\n';
            }
        }
        break;
    default:
        os << '\n';
        break;
    }
}

} // namespace zolvex
