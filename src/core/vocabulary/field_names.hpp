#pragma once
/// The four field vocabularies of the core: every element parameter, optics column, per-location field
/// and whole-line result is addressed by a dense index; these tables give the indices their names.
///
/// Each vocabulary is one list below, `X(ENUMERATOR, "name")` row by row in index order: the
/// enumerators (a row's index is its place in the list), the name tables and the row counts are all
/// expanded from it, so a row is written once. The enumerator is the row's name in capitals; the
/// enumerators share the namespace, so the 230 names are distinct.
#include <map>
#include <string>

namespace zolvex {

/// Ordered, immutable map from a dense index 0 ... N-1 to a field name. `at` throws std::out_of_range
/// for an index that is not a row.
using FieldTable = std::map<int, std::string>;

/// Element keywords: keys of an element's parameter map.
#define ZOLVEX_KWD_FIELDS(X)                                                                                 \
    X(L, "l") X(ANGLE, "angle") X(K1, "k1") X(K2, "k2") X(K3, "k3") X(K4, "k4") X(E1, "e1") X(E2, "e2")      \
    X(NSLICE, "nslice") X(TILT, "tilt") X(DNUX, "dnux") X(DNUY, "dnuy") X(BETAX1, "betax1")                  \
    X(ALPHAX1, "alphax1") X(BETAY1, "betay1") X(ALPHAY1, "alphay1") X(ETAX1, "etax1") X(ETAPX1, "etapx1")    \
    X(BETAX2, "betax2") X(ALPHAX2, "alphax2") X(BETAY2, "betay2") X(ALPHAY2, "alphay2") X(ETAX2, "etax2")    \
    X(ETAPX2, "etapx2") X(VOLT, "VOLT") X(HARM, "HARM") X(PHI, "PHI")

/// Optics columns of a TWS row.
#define ZOLVEX_TWS_FIELDS(X)                                                                                 \
    X(COORD, "coord") X(BETAX, "betax") X(ALPHAX, "alphax") X(GAMMAX, "gammax") X(BETAY, "betay")            \
    X(ALPHAY, "alphay") X(GAMMAY, "gammay") X(ETAX, "etax") X(ETAPX, "etapx") X(ETAY, "etay")                \
    X(ETAPY, "etapy") X(NUX, "nux") X(NUY, "nuy") X(R1, "R1") X(R2, "R2") X(R3, "R3") X(R4, "R4")            \
    X(MODE, "mode") X(H0, "H0") X(DCHROMX, "dchromx") X(DCHROMY, "dchromy") X(CHROMX, "chromx")              \
    X(CHROMY, "chromy") X(LH11001, "lh11001") X(LH00111, "lh00111") X(LH20001, "lh20001")                    \
    X(LH00201, "lh00201") X(LH10110, "lh10110") X(LH21000, "lh21000") X(LH30000, "lh30000")                  \
    X(LH10200, "lh10200") X(LH10002, "lh10002") X(LH10020, "lh10020") X(LH22000, "lh22000")                  \
    X(LH11110, "lh11110") X(LH00220, "lh00220") X(LH31000, "lh31000") X(LH40000, "lh40000")                  \
    X(LH20110, "lh20110") X(LH11200, "lh11200") X(LH20020, "lh20020") X(LH20200, "lh20200")                  \
    X(LH00310, "lh00310") X(LH00400, "lh00400")

/// Per-location fields of a placed element's `loc`.
#define ZOLVEX_LOC_FIELDS(X)                                                                                 \
    X(R11, "R11") X(R12, "R12") X(R13, "R13") X(R14, "R14") X(R15, "R15") X(R16, "R16") X(R21, "R21")        \
    X(R22, "R22") X(R23, "R23") X(R24, "R24") X(R25, "R25") X(R26, "R26") X(R31, "R31") X(R32, "R32")        \
    X(R33, "R33") X(R34, "R34") X(R35, "R35") X(R36, "R36") X(R41, "R41") X(R42, "R42") X(R43, "R43")        \
    X(R44, "R44") X(R45, "R45") X(R46, "R46") X(R51, "R51") X(R52, "R52") X(R53, "R53") X(R54, "R54")        \
    X(R55, "R55") X(R56, "R56") X(R61, "R61") X(R62, "R62") X(R63, "R63") X(R64, "R64") X(R65, "R65")        \
    X(R66, "R66") X(CODX, "CODx") X(CODPX, "CODpx") X(CODY, "CODy") X(CODPY, "CODpy") X(CODZ, "CODz")        \
    X(CODDP, "CODdp") X(LOCAL_NUX, "local_nux") X(LOCAL_NUY, "local_nuy") X(S, "s") X(GX, "Gx")              \
    X(GY, "Gy") X(GZ, "Gz") X(THETAX, "thetax") X(THETAY, "thetay") X(THETAZ, "thetaz") X(DX, "Dx")          \
    X(DY, "Dy") X(DZ, "Dz") X(ROTATE1, "rotate1") X(ROTATE2, "rotate2") X(ROTATE3, "rotate3") X(AX, "Ax")    \
    X(AY, "Ay") X(DBETAX1, "dbetax1") X(DALPHAX1, "dalphax1") X(DBETAY1, "dbetay1")                          \
    X(DALPHAY1, "dalphay1") X(DBETAX2, "dbetax2") X(DALPHAX2, "dalphax2") X(DBETAY2, "dbetay2")              \
    X(DALPHAY2, "dalphay2") X(DETAX1, "detax1") X(DETAX2, "detax2") X(WX1, "Wx1") X(WY1, "Wy1")              \
    X(WX2, "Wx2") X(WY2, "Wy2")

/// Whole-line results of a lattice's `glb`.
#define ZOLVEX_GLB_FIELDS(X)                                                                                 \
    X(MASS0, "mass0") X(GAMMA, "gamma") X(ENERGY, "energy") X(EMITX, "emitx")                                \
    X(NATURE_CHROMX, "nature_chromx") X(NATURE_CHROMY, "nature_chromy") X(TOTAL_K2L, "total_K2L")            \
    X(CIRCUMFERENCE, "circumference") X(RI1, "RI1") X(RI2, "RI2") X(RI3, "RI3") X(RI3A, "RI3a")              \
    X(RI4, "RI4") X(RI5, "RI5") X(U0, "U0") X(ALPHAC, "alphac") X(DAMP_FACTOR, "damp_factor") X(JX, "Jx")    \
    X(JY, "Jy") X(JZ, "Jz") X(E_SPREAD, "e_spread") X(SPIN, "spin") X(TAUX, "taux") X(TAUY, "tauy")          \
    X(TAUZ, "tauz") X(QX, "Qx") X(QY, "Qy") X(DQX, "dQx") X(DQY, "dQy") X(D2QX, "d2Qx") X(D2QY, "d2Qy")      \
    X(D3QX, "d3Qx") X(D3QY, "d3Qy") X(D4QX, "d4Qx") X(D4QY, "d4Qy") X(H10010, "H10010")                      \
    X(H10100, "H10100") X(H11001, "H11001") X(H00111, "H00111") X(H21000, "H21000") X(H30000, "H30000")      \
    X(H10110, "H10110") X(H10020, "H10020") X(H10200, "H10200") X(H20001, "H20001") X(H00201, "H00201")      \
    X(H10002, "H10002") X(DNUX_DJX, "dnux_dJx") X(DNUX_DJY, "dnux_dJy") X(DNUY_DJY, "dnuy_dJy")              \
    X(H22000, "H22000") X(H11110, "H11110") X(H00220, "H00220") X(H31000, "H31000") X(H40000, "H40000")      \
    X(H20110, "H20110") X(H11200, "H11200") X(H20020, "H20020") X(H20200, "H20200") X(H00310, "H00310")      \
    X(H00400, "H00400") X(DA, "DA") X(DA_SIGMA, "DA_SIGMA") X(OFF_DA, "off_DA") X(DETAX, "detax")            \
    X(DETAPX, "detapx") X(DBETAX, "dbetax") X(DBETAY, "dbetay") X(DALPHAX, "dalphax")                        \
    X(DALPHAY, "dalphay") X(DDETAX, "ddetax") X(DDBETAX, "ddbetax") X(DDBETAY, "ddbetay") X(WX, "Wx")        \
    X(WY, "Wy") X(LOW_QX, "low_Qx") X(LOW_QY, "low_Qy") X(HIGH_QX, "high_Qx") X(HIGH_QY, "high_Qy")          \
    X(RMSE_QX, "RMSE_Qx") X(RMSE_QY, "RMSE_Qy") X(RMSE_BETAX, "RMSE_betax") X(RMSE_BETAY, "RMSE_betay")      \
    X(MIN_DP, "min_dp") X(MAX_DP, "max_dp") X(INV_TAU, "inv_tau")

#define ZOLVEX_FIELD_ENUMERATOR(id, name) id,
#define ZOLVEX_FIELD_ONE(id, name) +1

enum KwdIndex : int { ZOLVEX_KWD_FIELDS(ZOLVEX_FIELD_ENUMERATOR) };
enum TwsIndex : int { ZOLVEX_TWS_FIELDS(ZOLVEX_FIELD_ENUMERATOR) };
enum LocIndex : int { ZOLVEX_LOC_FIELDS(ZOLVEX_FIELD_ENUMERATOR) };
enum GlbIndex : int { ZOLVEX_GLB_FIELDS(ZOLVEX_FIELD_ENUMERATOR) };

inline constexpr int KWD_COUNT = 0 ZOLVEX_KWD_FIELDS(ZOLVEX_FIELD_ONE);
inline constexpr int TWS_COUNT = 0 ZOLVEX_TWS_FIELDS(ZOLVEX_FIELD_ONE);
inline constexpr int LOC_COUNT = 0 ZOLVEX_LOC_FIELDS(ZOLVEX_FIELD_ONE);
inline constexpr int GLB_COUNT = 0 ZOLVEX_GLB_FIELDS(ZOLVEX_FIELD_ONE);

#undef ZOLVEX_FIELD_ENUMERATOR
#undef ZOLVEX_FIELD_ONE

extern const FieldTable KWD_NAMES; ///< element keywords (27 rows): keys of an element's parameter map
extern const FieldTable TWS_NAMES; ///< optics columns (44 rows) of a TWS row
extern const FieldTable LOC_NAMES; ///< per-location fields (73 rows) of a placed element's `loc`
extern const FieldTable GLB_NAMES; ///< whole-line results (86 rows) of a lattice's `glb`

} // namespace zolvex
