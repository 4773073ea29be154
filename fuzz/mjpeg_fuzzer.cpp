// libFuzzer target for the Motion-JPEG decoders, built with AddressSanitizer and
// UndefinedBehaviorSanitizer: the RGB decode and the Format_RGB32 decode at each of its scales.
// The library writes the pixels itself and is not instrumented, so the target also checks that
// nothing outside the output matrix changed.

#include "jiupian.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr int kCols = 96, kRows = 64;
const cv::Vec3b kBorder(0x6B, 0x1D, 0xE2);
const cv::Vec4b kBorder32(0x6B, 0x1D, 0xE2, 0x35);

// A result is 0 or -1, and a failed decode is never whole.
void checkResult(int rc, bool whole) {
    if ((rc != 0 && rc != -1) || (rc != 0 && whole))
        __builtin_trap();
}

// The border all round the window at (1, 1) must keep its colour.
template <typename Pixel> void checkBorder(const cv::Mat &parent, const Pixel &border) {
    for (int y = 0; y < parent.rows; ++y) {
        for (int x = 0; x < parent.cols; ++x) {
            const bool inside = y >= 1 && y < parent.rows - 1 && x >= 1 && x < parent.cols - 1;
            if (!inside && parent.at<Pixel>(y, x) != border)
                __builtin_trap();
        }
    }
}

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
    bool whole = false;
    checkResult(Mjpeg2RgbConvertEx(frame.data(), static_cast<int>(frame.size()), window, &whole),
                whole);
    checkBorder(parent, kBorder);

    // The preview's decode as the grab thread calls it, at each number of eighths, into a
    // window that a frame of kCols x kRows fills.
    for (const int eighths : {1, 2, 4, 8}) {
        const int cols = (kCols * eighths + 7) / 8, rows = (kRows * eighths + 7) / 8;
        cv::Mat parent32(rows + 2, cols + 2, CV_8UC4, kBorder32);
        cv::Mat window32 = parent32(cv::Rect(1, 1, cols, rows));
        whole = false;
        checkResult(Mjpeg2Rgb32ConvertEx(frame.data(), static_cast<int>(frame.size()), window32, 8,
                                         eighths, &whole),
                    whole);
        checkBorder(parent32, kBorder32);
    }
    return 0;
}
