#ifndef DOCUMENT_STOREDCORNERS_H
#define DOCUMENT_STOREDCORNERS_H

#include "jiupian.h"

#include <algorithm>
#include <array>
#include <iterator>

// The outline store's corners, CutPoint as it stands.
using Corners = std::array<int, 8>;

inline Corners storedCutPoint() {
    Corners corners;
    std::copy(std::begin(CutPoint), std::end(CutPoint), corners.begin());
    return corners;
}

#endif // DOCUMENT_STOREDCORNERS_H
