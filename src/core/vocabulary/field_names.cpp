#include "vocabulary/field_names.hpp"

namespace zolvex {

// Constant data, complete before any code of the library runs; nothing ever changes a row.

const FieldTable KWD_NAMES{
    {0, "l"}, {1, "angle"}, {2, "k1"}, {3, "k2"}, {4, "k3"}, {5, "k4"}, {6, "e1"}, {7, "e2"}, {8, "nslice"},
    {9, "tilt"}, {10, "dnux"}, {11, "dnuy"}, {12, "betax1"}, {13, "alphax1"}, {14, "betay1"},
    {15, "alphay1"}, {16, "etax1"}, {17, "etapx1"}, {18, "betax2"}, {19, "alphax2"}, {20, "betay2"},
    {21, "alphay2"}, {22, "etax2"}, {23, "etapx2"}, {24, "VOLT"}, {25, "HARM"}, {26, "PHI"},
};

const FieldTable TWS_NAMES{
    {0, "coord"}, {1, "betax"}, {2, "alphax"}, {3, "gammax"}, {4, "betay"}, {5, "alphay"}, {6, "gammay"},
    {7, "etax"}, {8, "etapx"}, {9, "etay"}, {10, "etapy"}, {11, "nux"}, {12, "nuy"}, {13, "R1"}, {14, "R2"},
    {15, "R3"}, {16, "R4"}, {17, "mode"}, {18, "H0"}, {19, "dchromx"}, {20, "dchromy"}, {21, "chromx"},
    {22, "chromy"}, {23, "lh11001"}, {24, "lh00111"}, {25, "lh20001"}, {26, "lh00201"}, {27, "lh10110"},
    {28, "lh21000"}, {29, "lh30000"}, {30, "lh10200"}, {31, "lh10002"}, {32, "lh10020"}, {33, "lh22000"},
    {34, "lh11110"}, {35, "lh00220"}, {36, "lh31000"}, {37, "lh40000"}, {38, "lh20110"}, {39, "lh11200"},
    {40, "lh20020"}, {41, "lh20200"}, {42, "lh00310"}, {43, "lh00400"},
};

const FieldTable LOC_NAMES{
    {0, "R11"}, {1, "R12"}, {2, "R13"}, {3, "R14"}, {4, "R15"}, {5, "R16"}, {6, "R21"}, {7, "R22"},
    {8, "R23"}, {9, "R24"}, {10, "R25"}, {11, "R26"}, {12, "R31"}, {13, "R32"}, {14, "R33"}, {15, "R34"},
    {16, "R35"}, {17, "R36"}, {18, "R41"}, {19, "R42"}, {20, "R43"}, {21, "R44"}, {22, "R45"}, {23, "R46"},
    {24, "R51"}, {25, "R52"}, {26, "R53"}, {27, "R54"}, {28, "R55"}, {29, "R56"}, {30, "R61"}, {31, "R62"},
    {32, "R63"}, {33, "R64"}, {34, "R65"}, {35, "R66"}, {36, "CODx"}, {37, "CODpx"}, {38, "CODy"},
    {39, "CODpy"}, {40, "CODz"}, {41, "CODdp"}, {42, "local_nux"}, {43, "local_nuy"}, {44, "s"}, {45, "Gx"},
    {46, "Gy"}, {47, "Gz"}, {48, "thetax"}, {49, "thetay"}, {50, "thetaz"}, {51, "Dx"}, {52, "Dy"},
    {53, "Dz"}, {54, "rotate1"}, {55, "rotate2"}, {56, "rotate3"}, {57, "Ax"}, {58, "Ay"}, {59, "dbetax1"},
    {60, "dalphax1"}, {61, "dbetay1"}, {62, "dalphay1"}, {63, "dbetax2"}, {64, "dalphax2"}, {65, "dbetay2"},
    {66, "dalphay2"}, {67, "detax1"}, {68, "detax2"}, {69, "Wx1"}, {70, "Wy1"}, {71, "Wx2"}, {72, "Wy2"},
};

const FieldTable GLB_NAMES{
    {0, "mass0"}, {1, "gamma"}, {2, "energy"}, {3, "emitx"}, {4, "nature_chromx"}, {5, "nature_chromy"},
    {6, "total_K2L"}, {7, "circumference"}, {8, "RI1"}, {9, "RI2"}, {10, "RI3"}, {11, "RI3a"}, {12, "RI4"},
    {13, "RI5"}, {14, "U0"}, {15, "alphac"}, {16, "damp_factor"}, {17, "Jx"}, {18, "Jy"}, {19, "Jz"},
    {20, "e_spread"}, {21, "spin"}, {22, "taux"}, {23, "tauy"}, {24, "tauz"}, {25, "Qx"}, {26, "Qy"},
    {27, "dQx"}, {28, "dQy"}, {29, "d2Qx"}, {30, "d2Qy"}, {31, "d3Qx"}, {32, "d3Qy"}, {33, "d4Qx"},
    {34, "d4Qy"}, {35, "H10010"}, {36, "H10100"}, {37, "H11001"}, {38, "H00111"}, {39, "H21000"},
    {40, "H30000"}, {41, "H10110"}, {42, "H10020"}, {43, "H10200"}, {44, "H20001"}, {45, "H00201"},
    {46, "H10002"}, {47, "dnux_dJx"}, {48, "dnux_dJy"}, {49, "dnuy_dJy"}, {50, "H22000"}, {51, "H11110"},
    {52, "H00220"}, {53, "H31000"}, {54, "H40000"}, {55, "H20110"}, {56, "H11200"}, {57, "H20020"},
    {58, "H20200"}, {59, "H00310"}, {60, "H00400"}, {61, "DA"}, {62, "DA_SIGMA"}, {63, "off_DA"},
    {64, "detax"}, {65, "detapx"}, {66, "dbetax"}, {67, "dbetay"}, {68, "dalphax"}, {69, "dalphay"},
    {70, "ddetax"}, {71, "ddbetax"}, {72, "ddbetay"}, {73, "Wx"}, {74, "Wy"}, {75, "low_Qx"},
    {76, "low_Qy"}, {77, "high_Qx"}, {78, "high_Qy"}, {79, "RMSE_Qx"}, {80, "RMSE_Qy"}, {81, "RMSE_betax"},
    {82, "RMSE_betay"}, {83, "min_dp"}, {84, "max_dp"}, {85, "inv_tau"},
};

} // namespace zolvex
