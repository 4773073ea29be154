// libFuzzer target for the Motion-JPEG decoder, built with AddressSanitizer and
// UndefinedBehaviorSanitizer. The library writes the pixels itself and is not instrumented, so
// the target also checks that nothing outside the output matrix changed.

#include "jiupian.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr int kCols = 96, kRows = 64;
const cv::Vec3b kBorder(0x6B, 0x1D, 0xE2);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > (1u << 24))
        return 0;
    // The decoder takes a writable buffer, as the grab thread hands it its own.
    std::vector<unsigned char> frame(data, data + size);
    // The output is a window into a larger matrix: rows further apart than they are wide, and a
    // border all round that must keep its colour.
    static cv::Mat parent(kRows + 2, kCols + 2, CV_8UC3);
    parent.setTo(kBorder);
    cv::Mat window = parent(cv::Rect(1, 1, kCols, kRows));

    const int rc = Mjpeg2RgbConvertEx(frame.data(), static_cast<int>(frame.size()), window);
    if (rc != 0 && rc != -1)
        __builtin_trap();
    for (int y = 0; y < parent.rows; ++y) {
        for (int x = 0; x < parent.cols; ++x) {
            const bool inside = y >= 1 && y <= kRows && x >= 1 && x <= kCols;
            if (!inside && parent.at<cv::Vec3b>(y, x) != kBorder)
                __builtin_trap();
        }
    }
    return 0;
}
