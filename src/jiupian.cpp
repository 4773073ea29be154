#include "jiupian.h"
#include "atomicfile.h"
#include "cpu.h"
#include "imagecodecs.h"
#include "pagefinder.h"

#include <QtGlobal>

#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include <jpeglib.h>

#include <jerror.h>

namespace {

// libjpeg's standard error manager followed by the decoder's recovery point, and whether a
// warning said that picture data was lost.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf recovery;
    void (*libraryEmit)(j_common_ptr, int);
    bool dataLost;
};

// Warnings after which every pixel is still the camera's own: bytes between markers (which
// some cameras send with every frame), unknown JFIF or Adobe versions, a bad ICC profile.
// Any other warning (data ended early, corrupt entropy-coded data, a restart marker out of
// place, and whatever a later library adds) counts as lost picture data.
bool losesNothing(int code) {
    switch (code) {
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
        return true;
    default:
        return false;
    }
}

// Notes lost data, then leaves the message to the library's own handling.
void emitMessage(j_common_ptr cinfo, int level) {
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    if (level < 0 && !losesNothing(err->pub.msg_code))
        err->dataLost = true;
    err->libraryEmit(cinfo, level);
}

// Handed to the library when a frame's data runs out: a fake end-of-image marker.
unsigned char endOfImageFiller[4];

void init_mem_source(j_decompress_ptr) {}

boolean fill_mem_input_buffer(j_decompress_ptr cinfo) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    endOfImageFiller[0] = 0xFF;
    endOfImageFiller[1] = JPEG_EOI;
    cinfo->src->next_input_byte = endOfImageFiller;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
    if (count <= 0)
        return;
    jpeg_source_mgr *src = cinfo->src;
    while (count > static_cast<long>(src->bytes_in_buffer)) {
        count -= static_cast<long>(src->bytes_in_buffer);
        (void)src->fill_input_buffer(cinfo);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}

void term_source(j_decompress_ptr) {}

// Enough row pointers for the tallest row group the library hands out at once (an iMCU row at
// the largest sampling factor).
constexpr JDIMENSION kRowBatch = 4 * DCTSIZE;

// What the decoder writes: the library's colour space, its bytes a pixel, the DCT scaling.
struct OutputLayout {
    J_COLOR_SPACE space;
    int components;
    unsigned scaleDenominator;
    unsigned scaleNumerator = 1;
};

// Decodes into rows of at most maxCols pixels, row y starting at pixels + y * step. whole, when
// given, tells whether the frame filled exactly maxCols x maxRows with nothing lost. The error
// exit jumps back into this function, so no object with a destructor may live here or in what
// it calls.
int decodeInto(const unsigned char *data, unsigned long length, unsigned char *pixels, size_t step,
               JDIMENSION maxCols, JDIMENSION maxRows, OutputLayout layout, bool *whole) {
    if (whole)
        *whole = false;
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = MyErrorExit;
    err.libraryEmit = err.pub.emit_message;
    err.pub.emit_message = emitMessage;
    err.dataLost = false;
    if (setjmp(err.recovery)) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src_tj(&cinfo, data, length);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_num = layout.scaleNumerator;
    cinfo.scale_denom = layout.scaleDenominator;
    // RGB is the default for colour frames anyway; greyscale frames become grey RGB, and
    // anything the library can't turn into RGB (CMYK, for one) fails in jpeg_start_decompress.
    cinfo.out_color_space = layout.space;
    // Refuse what doesn't fit before the library allocates anything for the image.
    jpeg_calc_output_dimensions(&cinfo);
    if (cinfo.output_width > maxCols || cinfo.output_height > maxRows ||
        cinfo.out_color_components != layout.components) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    jpeg_start_decompress(&cinfo);
    // The library writes its rows straight into the matrix, several at a time.
    JSAMPROW rows[kRowBatch];
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION count = std::min(kRowBatch, cinfo.output_height - cinfo.output_scanline);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = pixels + (cinfo.output_scanline + i) * step;
        // Our source never suspends, so no progress means the library is stuck.
        if (jpeg_read_scanlines(&cinfo, rows, count) == 0) {
            jpeg_destroy_decompress(&cinfo);
            return -1;
        }
    }
    // No jpeg_finish_decompress: what follows the last scan line is not examined.
    if (whole)
        *whole = !err.dataLost && cinfo.output_width == maxCols && cinfo.output_height == maxRows;
    jpeg_destroy_decompress(&cinfo);
    return 0;
}

} // namespace

void jpeg_mem_src_tj(j_decompress_ptr cinfo, const unsigned char *buffer, unsigned long size) {
    if (buffer == nullptr || size == 0)
        ERREXIT(cinfo, JERR_INPUT_EMPTY);
    if (cinfo->src == nullptr) {
        cinfo->src = static_cast<jpeg_source_mgr *>(cinfo->mem->alloc_small(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
    }
    jpeg_source_mgr *src = cinfo->src;
    src->init_source = init_mem_source;
    src->fill_input_buffer = fill_mem_input_buffer;
    src->skip_input_data = skip_input_data;
    src->resync_to_restart = jpeg_resync_to_restart;
    src->term_source = term_source;
    src->bytes_in_buffer = size;
    src->next_input_byte = buffer;
}

void MyErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->recovery, 1);
}

void CovertOneLine(int width, const unsigned char *src, unsigned char *dst) {
    for (int x = 0; x < width; ++x) {
        dst[3 * x] = src[3 * x];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x + 2];
    }
}

int Mjpeg2RgbConvertEx(unsigned char *data, int length, cv::Mat &out, bool *whole) {
    if (whole)
        *whole = false;
    if (out.type() != CV_8UC3 || out.dims != 2)
        return -1;
    // A negative length counts as empty input rather than as a huge one.
    const unsigned long size = length > 0 ? static_cast<unsigned long>(length) : 0;
    return decodeInto(data, size, out.data, out.step[0], static_cast<JDIMENSION>(out.cols),
                      static_cast<JDIMENSION>(out.rows), {JCS_RGB, 3, 1}, whole);
}

int Mjpeg2Rgb32ConvertEx(const unsigned char *data, int length, cv::Mat &out, int scale,
                         int numerator, bool *whole) {
    if (whole)
        *whole = false;
    if (out.type() != CV_8UC4 || out.dims != 2 ||
        (scale != 1 && scale != 2 && scale != 4 && scale != 8) || numerator < 1 ||
        numerator > scale)
        return -1;
    const unsigned long size = length > 0 ? static_cast<unsigned long>(length) : 0;
    // The 32-bit word 0xffRRGGBB in the machine's byte order.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const J_COLOR_SPACE space = JCS_EXT_BGRA;
#else
    const J_COLOR_SPACE space = JCS_EXT_ARGB;
#endif
    return decodeInto(data, size, out.data, out.step[0], static_cast<JDIMENSION>(out.cols),
                      static_cast<JDIMENSION>(out.rows),
                      {space, 4, static_cast<unsigned>(scale), static_cast<unsigned>(numerator)},
                      whole);
}

// ---- Document processing ----

int CutPoint[8];
int CutImgStartX, CutImgStartY, CutImgW, CutImgH;
int CutLastW, CutLastH;

float GetAngle(int *corners) {
    const int x0 = corners[0], y0 = corners[1], x1 = corners[2], y1 = corners[3];
    const int x3 = corners[6], y3 = corners[7];
    int minX = corners[0], maxX = corners[0], minY = corners[1], maxY = corners[1];
    for (int i = 1; i < 4; ++i) {
        minX = std::min(minX, corners[2 * i]);
        maxX = std::max(maxX, corners[2 * i]);
        minY = std::min(minY, corners[2 * i + 1]);
        maxY = std::max(maxY, corners[2 * i + 1]);
    }
    CutImgStartX = minX;
    CutImgStartY = minY;
    CutImgW = maxX - minX;
    CutImgH = maxY - minY;

    float angle = 0;
    if (x1 != x0) {
        const float slope = float(y0 - y1) / float(x1 - x0);
        const float degrees = std::atan(slope) * 180.0f;
        angle = float(degrees / 3.14 + 90);
    }
    const int d01 = int(std::sqrt(double(x1 - x0) * (x1 - x0) + double(y1 - y0) * (y1 - y0)));
    const int d03 = int(std::sqrt(double(x3 - x0) * (x3 - x0) + double(y3 - y0) * (y3 - y0)));
    if (angle > 45) {
        CutLastW = d01;
        CutLastH = d03;
        return angle + 270;
    }
    CutLastH = d01;
    CutLastW = d03;
    return angle;
}

namespace {

// OpenCV 4.5.1 and later give angles in (0, 90]; the corner order relied upon is that of the
// earlier range [-90, 0). Each quarter turn of the angle swaps the sides' names.
cv::RotatedRect olderConvention(cv::RotatedRect box) {
    while (box.angle >= 0) {
        box.angle -= 90;
        std::swap(box.size.width, box.size.height);
    }
    while (box.angle < -90) {
        box.angle += 90;
        std::swap(box.size.width, box.size.height);
    }
    return box;
}

// Outer contours as the legacy finder gave them: it cleared the image's outermost pixels first,
// so a region reaching the border is outlined one pixel inside it.
std::vector<std::vector<cv::Point>> outerContours(cv::Mat &binary) {
    cv::rectangle(binary, cv::Rect(0, 0, binary.cols, binary.rows), cv::Scalar(0), 1);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(binary, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    return contours;
}

// One row of quarterGrey's exact quarter from frame rows upper and lower (4y + 1 and 4y + 2),
// as below; the number of pixels of out done, a multiple of eight.
int quarterGreyRow(const unsigned char *upper, const unsigned char *lower, unsigned char *out,
                   int width);

} // namespace

void quarterGrey(const cv::Mat &frame, cv::Mat &grey) {
    const cv::Size quarter(frame.cols / 4, frame.rows / 4);
    if (frame.cols % 4 != 0 || frame.rows % 4 != 0) {
        cv::Mat small;
        cv::resize(frame, small, quarter, 0, 0, cv::INTER_LINEAR);
        cv::cvtColor(small, grey, cv::COLOR_RGB2GRAY);
        return;
    }
    // At exactly a quarter, bilinear sampling falls midway between frame pixels 4i + 1 and
    // 4i + 2 in both directions: the library's fixed-point weights of one half give the rounded
    // mean of those four, and its grey conversion weighs with 15-bit fixed-point luma weights.
    // Computed here from the two rows needed, without its general tables.
    grey.create(quarter, CV_8UC1);
    for (int y = 0; y < quarter.height; ++y) {
        const unsigned char *upper = frame.ptr(4 * y + 1), *lower = frame.ptr(4 * y + 2);
        unsigned char *out = grey.ptr(y);
        for (int x = quarterGreyRow(upper, lower, out, quarter.width); x < quarter.width; ++x) {
            const unsigned char *u = upper + 12 * x + 3, *l = lower + 12 * x + 3; // pixel 4x + 1
            const int r = (u[0] + l[0] + u[3] + l[3] + 2) >> 2,
                      g = (u[1] + l[1] + u[4] + l[4] + 2) >> 2,
                      b = (u[2] + l[2] + u[5] + l[5] + 2) >> 2;
            out[x] =
                static_cast<unsigned char>((r * 9798 + g * 19235 + b * 3735 + (1 << 14)) >> 15);
        }
    }
}

namespace {

#if defined(__x86_64__)

// The four bytes at 12j + 3 + shift of a row, for j = 0 to 7 from row (the red, green and blue
// of pixel 4j + 1 and then 4j + 2 start there for shift 0 and 3): dwords 0, 3, ..., 21 of the
// 96 bytes from row + 3 + shift, picked out of three loads.
__attribute__((target("avx2"))) inline __m256i everyThirdDword(const unsigned char *row,
                                                               int shift) {
    const unsigned char *from = row + 3 + shift;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from)),
                  b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + 32)),
                  c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + 64));
    const __m256i fromA = _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(0, 3, 6, 0, 0, 0, 0, 0)),
                  fromB = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 0, 0, 1, 4, 7, 0, 0)),
                  fromC = _mm256_permutevar8x32_epi32(c, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 2, 5));
    return _mm256_blend_epi32(_mm256_blend_epi32(fromA, fromB, 0x38), fromC, 0xc0);
}

// Eight pixels at a time: red and blue of the four frame pixels are summed in the two halves of
// a 32-bit lane, green in another, and the luma weights are applied to 16-bit pairs (red, green)
// and (blue, 1) with the rounding constant as the second weight.
__attribute__((target("avx2"))) int quarterGreyRowAvx2(const unsigned char *upper,
                                                       const unsigned char *lower,
                                                       unsigned char *out, int width) {
    const __m256i low = _mm256_set1_epi32(0x00ff00ff), half = _mm256_set1_epi32(0xffff);
    const __m256i two = _mm256_set1_epi16(2), one = _mm256_set1_epi32(1 << 16);
    const __m256i redGreen = _mm256_set1_epi32(9798 | 19235 << 16);
    const __m256i blueRound = _mm256_set1_epi32(3735 | (1 << 14) << 16);
    int x = 0;
    // The last load of a row ends 3 + 3 + 96 bytes after its pixel 12x: within the row while
    // x + 8 pixels and one more fit.
    for (; x + 9 <= width; x += 8) {
        const unsigned char *u = upper + 12 * x, *l = lower + 12 * x;
        const __m256i p[4] = {everyThirdDword(u, 0), everyThirdDword(u, 3), everyThirdDword(l, 0),
                              everyThirdDword(l, 3)};
        __m256i redBlue = _mm256_setzero_si256(), green = _mm256_setzero_si256();
        for (const __m256i &q : p) {
            redBlue = _mm256_add_epi32(redBlue, _mm256_and_si256(q, low));
            green = _mm256_add_epi32(green, _mm256_and_si256(_mm256_srli_epi32(q, 8), low));
        }
        // (sum + 2) >> 2 of each channel, in 16-bit halves.
        const __m256i rg =
            _mm256_srli_epi16(_mm256_add_epi16(_mm256_or_si256(_mm256_and_si256(redBlue, half),
                                                               _mm256_slli_epi32(green, 16)),
                                               two),
                              2);
        const __m256i b1 = _mm256_or_si256(
            _mm256_srli_epi16(_mm256_add_epi16(_mm256_srli_epi32(redBlue, 16), two), 2), one);
        const __m256i grey = _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(rg, redGreen), _mm256_madd_epi16(b1, blueRound)),
            15);
        const __m128i words =
            _mm_packus_epi32(_mm256_castsi256_si128(grey), _mm256_extracti128_si256(grey, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(words, words));
    }
    return x;
}

// liftContrast sixteen pixels at a time, in 16-bit lanes, with the table's values worked out:
// for d = 127 - background, floor(0.7f d) is floor(7d / 10), less one where 7d / 10 is a
// positive whole number (0.7f lies just below 0.7); floor(m / 10) for m = 7d + 900, from 4 to
// 1789, is (6554 m) >> 16. The number of pixels done, a multiple of sixteen.
__attribute__((target("avx2"))) int liftContrastRowAvx2(const unsigned char *grey,
                                                        const unsigned char *background,
                                                        unsigned char *out, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i g =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(grey + x)));
        const __m256i b = _mm256_cvtepu8_epi16(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(background + x)));
        const __m256i d = _mm256_sub_epi16(_mm256_set1_epi16(127), b);
        const __m256i m =
            _mm256_add_epi16(_mm256_mullo_epi16(d, _mm256_set1_epi16(7)), _mm256_set1_epi16(900));
        const __m256i tenths = _mm256_mulhi_epu16(m, _mm256_set1_epi16(6554));
        const __m256i whole =
            _mm256_cmpeq_epi16(m, _mm256_mullo_epi16(tenths, _mm256_set1_epi16(10)));
        const __m256i positive = _mm256_cmpgt_epi16(d, _mm256_setzero_si256());
        // The comparisons give -1 where true.
        const __m256i offset = _mm256_add_epi16(_mm256_sub_epi16(tenths, _mm256_set1_epi16(90)),
                                                _mm256_and_si256(whole, positive));
        const __m256i sum = _mm256_add_epi16(g, offset);
        // Limited to 0..255 by the packing; the two lanes' eight bytes brought together.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(sum, sum), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm256_castsi256_si128(packed));
    }
    return x;
}

#endif

int liftContrastRow(const unsigned char *grey, const unsigned char *background, unsigned char *out,
                    int width) {
#if defined(__x86_64__)
    if (haveAvx2())
        return liftContrastRowAvx2(grey, background, out, width);
#endif
    (void)grey, (void)background, (void)out, (void)width;
    return 0;
}

int quarterGreyRow(const unsigned char *upper, const unsigned char *lower, unsigned char *out,
                   int width) {
#if defined(__x86_64__)
    if (haveAvx2())
        return quarterGreyRowAvx2(upper, lower, out, width);
#endif
    (void)upper, (void)lower, (void)out, (void)width;
    return 0;
}

} // namespace

void liftContrast(const cv::Mat &grey, const cv::Mat &background, cv::Mat &lifted) {
    // grey + 0.7f * (127 - background) in double precision is exact (the constant has 24
    // significant bits), so truncating it and limiting to 0..255 is grey + floor(0.7f * d)
    // limited: one table entry per background value.
    static const auto offsets = [] {
        std::array<short, 256> table{};
        for (int b = 0; b < 256; ++b)
            table[size_t(b)] = static_cast<short>(std::floor(double(0.7f) * (127 - b)));
        return table;
    }();
    lifted.create(grey.size(), CV_8UC1);
    for (int y = 0; y < grey.rows; ++y) {
        const unsigned char *g = grey.ptr(y), *b = background.ptr(y);
        unsigned char *out = lifted.ptr(y);
        for (int x = liftContrastRow(g, b, out, grey.cols); x < grey.cols; ++x)
            out[x] = static_cast<unsigned char>(std::clamp(g[x] + offsets[b[x]], 0, 255));
    }
}

int DrawingEdge(unsigned char *pixels, int width, int height, int draw) {
    // Too small for a quarter-size image: nothing to find in it.
    if (pixels == nullptr || width / 4 < 1 || height / 4 < 1)
        return -1;
    cv::Mat frame(height, width, CV_8UC3, pixels);
    cv::Mat grey;
    quarterGrey(frame, grey);
    cv::Point2f corners[4];
    const int found = quarterOutline(grey, corners);
    if (found == 0 && draw == 1)
        drawOutline(frame, corners, 1);
    return found;
}

namespace {

// The bright-region detector's own steps on a quarter-size grey image: the largest bright region
// (over 400 pixels) and the rectangle fitted around it. Returns 0, or -1 when there is no region
// at all and -2 when every region is small.
int brightestRegion(const cv::Mat &grey, std::vector<cv::Point> &region, cv::RotatedRect &box) {
    cv::Mat background, binary;
    cv::GaussianBlur(grey, background, cv::Size(21, 21), 0, 0, cv::BORDER_REPLICATE);
    liftContrast(grey, background, binary);
    cv::threshold(binary, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    std::vector<std::vector<cv::Point>> contours = outerContours(binary);
    if (contours.empty())
        return -1;

    // The candidate regions and their areas, element k of one belonging to element k of the
    // other.
    std::vector<int> areaList;
    std::vector<std::vector<cv::Point>> cvSeqList;
    for (auto &contour : contours) {
        const int area = int(std::fabs(cv::contourArea(contour, false)));
        if (area > 400) {
            areaList.push_back(area);
            cvSeqList.push_back(std::move(contour));
        }
    }
    if (areaList.empty())
        return -2;
    size_t best = 0;
    for (size_t k = 1; k < areaList.size(); ++k)
        if (areaList[k] > areaList[best])
            best = k;
    region = std::move(cvSeqList[best]);
    box = cv::minAreaRect(region);
    return 0;
}

// The rectangle's corners in the frame's pixels, in corners and in CutPoint.
void storeCorners(const cv::RotatedRect &box, cv::Point2f corners[4]) {
    olderConvention(box).points(corners);
    for (int i = 0; i < 4; ++i) {
        corners[i] *= 4.0f;
        CutPoint[2 * i] = int(corners[i].x);
        CutPoint[2 * i + 1] = int(corners[i].y);
    }
}

} // namespace

int DrawingEdgeScaled(cv::Mat &scaled, int eighths, int width, int height, int draw) {
    if ((eighths != 2 && eighths != 4) || scaled.type() != CV_8UC4 || width / 4 < 1 ||
        height / 4 < 1 || scaled.cols < (width * eighths + 7) / 8 ||
        scaled.rows < (height * eighths + 7) / 8)
        return -1;
    cv::Mat grey;
    scaledQuarterGrey(scaled, eighths, width, height, grey);
    std::vector<cv::Point> region;
    cv::RotatedRect box;
    // Where the bright region is plainly not the page, or runs out of the picture, the scaled
    // decode's softer edges can tip the outcome: the full frame decides.
    if (brightestRegion(grey, region, box) != 0 || outlineImplausible(grey, region, box) ||
        bordersTouched(region, grey.size()) > 0)
        return 1;
    cv::Point2f corners[4];
    storeCorners(box, corners);
    if (draw == 1)
        drawOutline(scaled, corners, eighths / 8.0);
    return 0;
}

void scaledQuarterGrey(const cv::Mat &scaled, int eighths, int width, int height, cv::Mat &grey) {
    const cv::Size quarter(width / 4, height / 4);
    // A quarter-size decode averages each 4 x 4 block in its transform, as the quarter-size
    // image's sampling averages within it; a half-size one needs one more halving.
    const int factor = eighths / 2;
    const cv::Mat used = scaled(cv::Rect(0, 0, quarter.width * factor, quarter.height * factor));
    cv::Mat full;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    cv::cvtColor(used, factor == 1 ? grey : full, cv::COLOR_BGRA2GRAY);
#else
    cv::Mat rgb(used.size(), CV_8UC3);
    const int fromTo[] = {1, 0, 2, 1, 3, 2};
    cv::mixChannels(&used, 1, &rgb, 1, fromTo, 3);
    cv::cvtColor(rgb, factor == 1 ? grey : full, cv::COLOR_RGB2GRAY);
#endif
    if (factor != 1)
        cv::resize(full, grey, quarter, 0, 0, cv::INTER_AREA);
}

int quarterOutline(const cv::Mat &grey, cv::Point2f corners[4]) {
    std::vector<cv::Point> region;
    cv::RotatedRect box;
    const int found = brightestRegion(grey, region, box);
    if (found != 0)
        return found;
    // A light desk as bright as the paper, a shading edge across the page or desk touching it
    // make the brightest region something else than the page; then the page's edges tell.
    if (outlineImplausible(grey, region, box)) {
        cv::RotatedRect page;
        if (findPageByEdges(grey, page))
            box = page;
    }
    storeCorners(box, corners);
    return 0;
}

void drawOutline(cv::Mat &picture, const cv::Point2f corners[4], double scale) {
    // Six frame pixels wide, as thick on screen at any scale, and never thinner than one.
    const int thickness = std::max(1, int(std::lround(6 * scale)));
    const auto at = [&](int i) {
        const cv::Point2f corner = corners[i % 4] * float(scale);
        return cv::Point(cvRound(corner.x), cvRound(corner.y));
    };
    for (int i = 0; i < 4; ++i)
        cv::line(picture, at(i), at(i + 1), cv::Scalar(0, 255, 0, 255), thickness, cv::LINE_8, 0);
}

cv::Mat rotateImage(cv::Mat src, float degree) {
    const double theta = -double(degree);
    const double radians = theta * 3.141592653589793 / 180;
    const double s = std::fabs(std::sin(radians)), c = std::fabs(std::cos(radians));
    const int width = src.cols, height = src.rows;
    const int newWidth = int(height * s + width * c);
    const int newHeight = int(width * s + height * c);
    // Built in double and stored in single precision, the offsets then added in single precision.
    cv::Mat matrix;
    cv::getRotationMatrix2D(cv::Point2f(float(width / 2), float(height / 2)), theta, 1.0)
        .convertTo(matrix, CV_32F);
    matrix.at<float>(0, 2) += float((newWidth - width) / 2);
    matrix.at<float>(1, 2) += float((newHeight - height) / 2);
    cv::Mat turned;
    cv::warpAffine(src, turned, matrix, cv::Size(newWidth, newHeight), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return turned;
}

namespace {

constexpr int kOutline = 255;

// Where a scan along count mask pixels (the first at first, the next `stride` bytes further)
// meets three outline pixels in a row: the index of the first of them, or -1.
int firstRun(const unsigned char *first, int count, std::ptrdiff_t stride) {
    int run = 0;
    for (int i = 0; i < count; ++i) {
        run = first[i * stride] == kOutline ? run + 1 : 0;
        if (run == 3)
            return i - 2;
    }
    return -1;
}

// Marks count pixels of mask from pixel (row, col), `step` pixels apart along a row or a column.
void paint(cv::Mat &mask, int row, int col, int rowStep, int colStep, int count) {
    for (int i = 0; i < count; ++i)
        mask.at<unsigned char>(row + i * rowStep, col + i * colStep) = 255;
}

// What the four scans from the borders paint: 255 from each border up to and including the
// first three pixels of the first outline met, whole lines where none is met.
cv::Mat paintedByScans(const cv::Mat &grey) {
    cv::Mat binary;
    cv::threshold(grey, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    const std::vector<std::vector<cv::Point>> contours = outerContours(binary);

    // Drawing a contour of the list with all its levels outlines every later contour of the
    // list too: from the first large region on, all of them are outlined.
    cv::Mat mask = cv::Mat::zeros(grey.size(), CV_8UC1);
    const auto large = std::find_if(contours.begin(), contours.end(), [](const auto &contour) {
        return int(std::fabs(cv::contourArea(contour, false))) > 30000;
    });
    for (auto contour = large; contour != contours.end(); ++contour)
        cv::drawContours(mask, contours, int(contour - contours.begin()), cv::Scalar(kOutline), 2,
                         cv::LINE_8);

    const int width = grey.cols, height = grey.rows;
    cv::Mat painted = cv::Mat::zeros(grey.size(), CV_8UC1);
    const std::ptrdiff_t down = std::ptrdiff_t(mask.step[0]);
    for (int y = 0; y < height; ++y) {
        const unsigned char *row = mask.ptr(y);
        const int left = firstRun(row, width, 1);
        paint(painted, y, 0, 0, 1, left < 0 ? width : left + 3);
        const int right = firstRun(row + width - 1, width, -1);
        const int from = right < 0 ? 0 : width - 1 - right - 2;
        paint(painted, y, from, 0, 1, width - from);
    }
    for (int x = 0; x < width; ++x) {
        const unsigned char *column = mask.ptr(0) + x;
        const int top = firstRun(column, height, down);
        paint(painted, 0, x, 1, 0, top < 0 ? height : top + 3);
        const int bottom = firstRun(column + (height - 1) * down, height, -down);
        const int from = bottom < 0 ? 0 : height - 1 - bottom - 2;
        paint(painted, from, x, 1, 0, height - from);
    }
    return painted;
}

// The black of the border fill and the rotation that joins `outside`: it comes up to the page's
// edge more closely than the pages are known. A camera's picture of print is never all 0.
cv::Mat borderFill(const cv::Mat &grey, const cv::Mat &outside) {
    const cv::Mat black = grey == 0;
    cv::Mat labels;
    const int count = cv::connectedComponents(black, labels, 8, CV_32S);
    std::vector<unsigned char> joins(size_t(count), 0);
    for (int y = 0; y < grey.rows; ++y) {
        const int *label = labels.ptr<int>(y);
        const unsigned char *out = outside.ptr(y);
        for (int x = 0; x < grey.cols; ++x)
            if (label[x] > 0 && out[x] != 0)
                joins[size_t(label[x])] = 255;
    }
    cv::Mat fill(grey.size(), CV_8UC1);
    for (int y = 0; y < grey.rows; ++y) {
        const int *label = labels.ptr<int>(y);
        unsigned char *f = fill.ptr(y);
        for (int x = 0; x < grey.cols; ++x)
            f[x] = joins[size_t(label[x])];
    }
    return fill;
}

} // namespace

void FN_DeleteBlackEdge(cv::Mat photo) {
    cv::Mat grey;
    cv::cvtColor(photo, grey, cv::COLOR_RGB2GRAY);
    const cv::Mat pages = pageRegions(grey);
    if (pages.empty()) {
        // Painting on a guess could take the page itself; a photo with its desk is better. Only
        // the black that the crop added from the picture's border goes.
        qDebug("black edge: no page told apart from its surroundings, the photo is kept as it is");
        cv::Mat border(grey.size(), CV_8UC1, cv::Scalar(255));
        border(cv::Rect(1, 1, std::max(0, grey.cols - 2), std::max(0, grey.rows - 2))).setTo(0);
        photo.setTo(cv::Scalar::all(255), borderFill(grey, border));
        return;
    }
    // The scans from the borders follow the page's outline closely where they find it: kept when
    // they leave every page alone and reach nearly all that lies around the pages.
    cv::Mat painted = paintedByScans(grey);
    const int margin = std::max(6, 3 * std::max(grey.cols, grey.rows) / 648);
    const cv::Mat square =
        cv::getStructuringElement(cv::MORPH_RECT, {2 * margin + 1, 2 * margin + 1});
    cv::Mat inside, around;
    cv::erode(pages, inside, square);
    // Where a page reaches the picture's border the scans stop within their run of three.
    const int run = std::min({3, grey.cols / 2, grey.rows / 2});
    cv::Mat band(inside.size(), CV_8UC1, cv::Scalar(0));
    band(cv::Rect(run, run, grey.cols - 2 * run, grey.rows - 2 * run)).setTo(255);
    inside &= band;
    cv::dilate(pages, around, square);
    around = ~around;
    const int aroundCount = cv::countNonZero(around);
    if (cv::countNonZero(painted & inside) > 0 ||
        cv::countNonZero(painted & around) < 0.97 * aroundCount)
        painted = ~pages | borderFill(grey, ~pages);
    photo.setTo(cv::Scalar::all(255), painted);
}

namespace {

// Encodes in memory and writes the file through AtomicFile: the library's own writer does not
// check that its bytes reached the disk, and the photo's name must only ever hold a complete
// photo, never one cut short by a full disk or a kill. The encoder is the one imwrite would
// pick for this name, with its default settings.
bool writePhoto(const char *path, const cv::Mat &bgr) {
    std::vector<unsigned char> bytes;
    if (!encodeImage(path, bgr, bytes)) {
        qDebug("capture: %s: the encoder failed", path);
        return false;
    }
    const int error = writeFileAtomically(path, bytes.data(), bytes.size());
    if (error != 0) {
        qDebug("capture: write %s failed %d(%s)", path, error, std::strerror(error));
        return false;
    }
    return true;
}

// The document cut out of the frame and stood upright, or an empty matrix when the stored
// outline gives nothing to cut (no outline found yet).
cv::Mat cutDocument(cv::Mat frame) {
    int left = 0, right = 0, top = 0, bottom = 0;
    for (int i = 0; i < 4; ++i)
        left = std::max(left, -CutPoint[2 * i]);
    for (int i = 0; i < 4; ++i) {
        CutPoint[2 * i] += left;
        right = std::max(right, CutPoint[2 * i] - frame.cols);
    }
    for (int i = 0; i < 4; ++i)
        top = std::max(top, -CutPoint[2 * i + 1]);
    for (int i = 0; i < 4; ++i) {
        CutPoint[2 * i + 1] += top;
        bottom = std::max(bottom, CutPoint[2 * i + 1] - frame.rows);
    }
    const float angle = GetAngle(CutPoint);
    if (CutImgW <= 0 || CutImgH <= 0 || CutLastW < 4 || CutLastH < 4)
        return cv::Mat();

    cv::copyMakeBorder(frame, frame, top, bottom, left, right,
                       cv::BORDER_CONSTANT | cv::BORDER_ISOLATED, cv::Scalar::all(0));
    const cv::Mat box = frame(cv::Rect(CutImgStartX, CutImgStartY, CutImgW, CutImgH));
    const cv::Mat turned = rotateImage(box, angle);
    const cv::Rect page((turned.cols - CutLastW) / 2, (turned.rows - CutLastH) / 2,
                        CutLastW / 4 * 4, CutLastH / 4 * 4);
    // Corners not of one rectangle could ask for more than the turned box holds.
    const cv::Rect inside = page & cv::Rect(0, 0, turned.cols, turned.rows);
    if (inside.width < 4 || inside.height < 4)
        return cv::Mat();
    return turned(cv::Rect(inside.x, inside.y, inside.width / 4 * 4, inside.height / 4 * 4));
}

} // namespace

int capture(char *path, int cutType, bool delBlackEdge, cv::Mat frame) {
    const char *const name = path ? path : "";
    try {
        cv::Mat photo;
        if (cutType == 1)
            photo = cutDocument(frame);
        // Before any outline was found there is nothing to cut: the whole frame is saved.
        if (photo.empty())
            photo = frame;
        cv::cvtColor(photo, photo, cv::COLOR_RGB2BGR);
        if (delBlackEdge)
            FN_DeleteBlackEdge(photo);
        return writePhoto(name, photo) ? 0 : -1;
    } catch (const std::exception &e) {
        qDebug("capture: %s not written: %s", name, e.what());
    } catch (...) {
        qDebug("capture: %s not written", name);
    }
    return -1;
}
