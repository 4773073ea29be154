// Where and how every generated frame carries its frame number: a row of black and white
// cells near the bottom-left corner, laid out in fractions of the frame so that it survives
// scaling, and coarse enough to survive JPEG loss. Shared by the frame maker and the tests.
#pragma once

namespace vcam {
namespace stamp {

constexpr int cells = 20;
constexpr int bits = 16; // the number is stored modulo 65536
constexpr double left = 0.03, right = 0.45, top = 0.925, bottom = 0.965;

// Cell 0 is white and cell 1 black (the reader calibrates on them), cells 2 to 17 hold the
// number's bits, most significant first (white is 1), cell 18 makes the count of white data
// cells even, cell 19 is black.
inline bool cellWhite(long number, int cell) {
    const unsigned value = static_cast<unsigned>(number) & ((1u << bits) - 1);
    if (cell == 0)
        return true;
    if (cell == 1 || cell == cells - 1)
        return false;
    if (cell < 2 + bits)
        return (value >> (bits - 1 - (cell - 2))) & 1u;
    return __builtin_popcount(value) & 1;
}

// Pixel columns [begin, end) of cell c, and the rows of the stamp, in a frame of that size.
inline void cellSpan(int width, int c, int &begin, int &end) {
    const double x0 = left * width, w = (right - left) * width / cells;
    begin = static_cast<int>(x0 + w * c);
    end = static_cast<int>(x0 + w * (c + 1));
}
inline void rowSpan(int height, int &begin, int &end) {
    begin = static_cast<int>(top * height);
    end = static_cast<int>(bottom * height);
}

} // namespace stamp
} // namespace vcam
