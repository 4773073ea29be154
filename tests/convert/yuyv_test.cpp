/*
 * Checks yuyv_to_rgb888 byte for byte against a plain floating-point conversion, and checks which
 * memory it touches. The exhaustive tests build all colour triples, convert them both ways and
 * report the first pixel that differs; fixed values guard against an error in the reference
 * itself. The last test places buffers against inaccessible pages, so an access past that edge
 * stops the program, while guard bytes reveal writes past the other.
 */
#include "imagecamera.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The conversion written out plainly: double precision, narrowed to single precision, then the
// clamp at 250.0 and truncation. This file is built with -ffp-contract=off, so that every product
// and sum is rounded on its own.
unsigned char referenceChannel(double value) {
    // Narrowing comes before the comparisons, so a value very near a limit is judged after
    // rounding to single precision.
    const float narrowed = static_cast<float>(value);
    // Results of 251 to 254 never occur: with neutral chroma, Y 230 gives 249.096 and so 249,
    // while Y 231 gives 250.26 and so 255.
    if (narrowed > 250.0)
        return 255;
    // Must precede the cast, since converting a value of -1 or below to unsigned char is
    // undefined.
    if (narrowed < 0)
        return 0;
    return static_cast<unsigned char>(narrowed);
}

// A chroma value of 128 means no colour. For Y 128, U 255, V 128, c is 130.368: red is 130, green
// 130.368 - 50.038, so 80, and blue passes 250 and becomes 255.
void referencePixel(int y, int u, int v, unsigned char *rgb) {
    const double d = u - 128;
    const double e = v - 128;
    const double c = 1.164 * (y - 16);
    rgb[0] = referenceChannel(c + 1.596 * e);
    // The order of the two subtractions matters, because each intermediate result is rounded.
    rgb[1] = referenceChannel((c - 0.813 * e) - 0.394 * d);
    rgb[2] = referenceChannel(c + 2.018 * d);
}

std::vector<unsigned char> referenceFrame(const std::vector<unsigned char> &yuyv) {
    // Each 4-byte group yields two pixels, or 6 bytes; the division drops an incomplete group at
    // the end.
    std::vector<unsigned char> rgb(yuyv.size() / 4 * 6);
    for (std::size_t k = 0; k < yuyv.size() / 4; ++k) {
        const unsigned char *in = &yuyv[4 * k];
        // Both pixels of a group share U in byte 1 and V in byte 3; only the luma differs, in
        // bytes 0 and 2.
        referencePixel(in[0], in[1], in[3], &rgb[6 * k]);
        referencePixel(in[2], in[1], in[3], &rgb[6 * k + 3]);
    }
    return rgb;
}

// Every (Y, U, V) exactly once: pairs of neighbouring lumas for each chroma pair.
std::vector<unsigned char> everyTriple() {
    std::vector<unsigned char> yuyv;
    // 65536 chroma pairs times 128 luma pairs times 4 bytes is 2^25.
    yuyv.reserve(std::size_t(1) << 25);
    for (int u = 0; u < 256; ++u)
        for (int v = 0; v < 256; ++v)
            for (int y = 0; y < 256; y += 2)
                yuyv.insert(yuyv.end(),
                            {static_cast<unsigned char>(y), static_cast<unsigned char>(u),
                             static_cast<unsigned char>(y + 1), static_cast<unsigned char>(v)});
    return yuyv;
}

::testing::AssertionResult sameBytes(const std::vector<unsigned char> &actual,
                                     const std::vector<unsigned char> &expected,
                                     const std::vector<unsigned char> &yuyv) {
    // Walks the length of actual, so expected must be at least as long; the callers size one from
    // the other.
    const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin());
    if (mismatch.first == actual.end())
        return ::testing::AssertionSuccess();
    const std::size_t at = static_cast<std::size_t>(mismatch.first - actual.begin());
    const std::size_t pixel = at / 3;
    // Leads from the output byte back to its input: byte 10 is channel 1 of pixel 3, whose group
    // starts at input byte 4 and whose luma is that group's byte 2.
    const unsigned char *group = &yuyv[pixel / 2 * 4];
    return ::testing::AssertionFailure()
           << "pixel " << pixel << " (Y " << int(group[pixel % 2 * 2]) << ", U " << int(group[1])
           << ", V " << int(group[3]) << ") channel " << at % 3 << ": got " << int(*mismatch.first)
           << ", formula gives " << int(*mismatch.second);
}

TEST(YuyvToRgb, EveryTripleMatchesTheFormulaInOneFrame) {
    std::vector<unsigned char> yuyv = everyTriple();
    const std::vector<unsigned char> expected = referenceFrame(yuyv);
    std::vector<unsigned char> rgb(expected.size());
    // 4096 x 4096 is 2^24 pixels, exactly the number of triples.
    yuyv_to_rgb888(yuyv.data(), rgb.data(), 4096, 4096);
    EXPECT_TRUE(sameBytes(rgb, expected, yuyv));
}

TEST(YuyvToRgb, EveryTripleMatchesTheFormulaPairByPair) {
    // One pair per call: frames too short for any block-wise path.
    std::vector<unsigned char> yuyv = everyTriple();
    const std::vector<unsigned char> expected = referenceFrame(yuyv);
    std::vector<unsigned char> rgb(expected.size());
    // Makes 2^23 calls, each for a frame of 2 x 1 pixels.
    for (std::size_t k = 0; k < yuyv.size() / 4; ++k)
        yuyv_to_rgb888(&yuyv[4 * k], &rgb[6 * k], 2, 1);
    EXPECT_TRUE(sameBytes(rgb, expected, yuyv));
}

TEST(YuyvToRgb, KnownValues) {
    struct Case {
        unsigned char y0, u, y1, v;
        unsigned char first[3], second[3];
    };
    // The expected bytes are written out, so they don't depend on the reference functions. In the
    // last case green comes to about -0.4 and blue to -1.0, and both clamp to 0.
    const Case cases[] = {
        {16, 128, 16, 128, {0, 0, 0}, {0, 0, 0}},
        {0, 128, 0, 128, {0, 0, 0}, {0, 0, 0}},
        {230, 128, 230, 128, {249, 249, 249}, {249, 249, 249}},
        {231, 128, 231, 128, {255, 255, 255}, {255, 255, 255}},
        {235, 128, 235, 128, {255, 255, 255}, {255, 255, 255}},
        {16, 128, 235, 128, {0, 0, 0}, {255, 255, 255}},
        {128, 255, 128, 128, {130, 80, 255}, {130, 80, 255}},
        {81, 90, 81, 240, {255, 0, 0}, {255, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.y0) + "," + std::to_string(c.u) + "," + std::to_string(c.y1) +
                     "," + std::to_string(c.v));
        // Alone, and repeated into a frame long enough for block-wise conversion.
        for (const int pairs : {1, 37}) {
            // 37 pairs are 74 pixels; the count is odd, so conversion in blocks of two or more
            // pairs leaves a remainder to handle.
            std::vector<unsigned char> yuyv;
            for (int k = 0; k < pairs; ++k)
                yuyv.insert(yuyv.end(), {c.y0, c.u, c.y1, c.v});
            std::vector<unsigned char> rgb(6 * pairs);
            yuyv_to_rgb888(yuyv.data(), rgb.data(), 2 * pairs, 1);
            for (int k = 0; k < pairs; ++k) {
                const unsigned char *out = &rgb[6 * k];
                // Compared as int so that a failure prints numbers instead of characters.
                EXPECT_EQ(std::vector<int>(out, out + 3), std::vector<int>(c.first, c.first + 3))
                    << "pair " << k;
                EXPECT_EQ(std::vector<int>(out + 3, out + 6),
                          std::vector<int>(c.second, c.second + 3))
                    << "pair " << k;
            }
        }
    }
}

// Memory with an inaccessible page on either side: a buffer placed flush against one of them
// faults on the first byte read or written beyond that edge. The rest is filled with a guard
// value so that writes beyond the other edge show.
class FencedMemory {
public:
    static constexpr unsigned char kGuard = 0xC3;

    explicit FencedMemory(std::size_t size) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to at least one byte more than asked for: size 0 still gets a page, and an
        // exact page gets two. A guard byte is thus left beside each buffer.
        inner_ = (size / page_ + 1) * page_;
        void *base = mmap(nullptr, inner_ + 2 * page_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            return;
        // Stored before the protection calls, so that the destructor unmaps the memory even if one
        // of them fails.
        base_ = static_cast<unsigned char *>(base);
        if (mprotect(base_, page_, PROT_NONE) != 0 ||
            mprotect(base_ + page_ + inner_, page_, PROT_NONE) != 0)
            return;
        // Fills only the accessible part; writing to the outer pages would fault.
        std::memset(base_ + page_, kGuard, inner_);
        ok_ = true;
    }
    ~FencedMemory() {
        if (base_ != nullptr)
            munmap(base_, inner_ + 2 * page_);
    }
    // A copy would unmap the same memory a second time.
    FencedMemory(const FencedMemory &) = delete;
    FencedMemory &operator=(const FencedMemory &) = delete;

    bool ok() const { return ok_; }
    // Valid only when ok() is true; otherwise the mapping may not exist.
    unsigned char *atStart() const { return base_ + page_; }
    // size must not exceed the one given to the constructor, or the buffer could reach into the
    // front fence.
    unsigned char *endingAtEnd(std::size_t size) const { return base_ + page_ + inner_ - size; }
    // Whether every byte outside [buffer, buffer + size) still holds the guard value.
    bool guardIntactAround(const unsigned char *buffer, std::size_t size) const {
        // buffer has to come from this object, since both scans run between its address and the
        // ends of the accessible part.
        const unsigned char *begin = atStart(), *end = begin + inner_;
        const auto isGuard = [](unsigned char b) { return b == kGuard; };
        return std::all_of(begin, buffer, isGuard) && std::all_of(buffer + size, end, isGuard);
    }

private:
    unsigned char *base_ = nullptr;
    std::size_t page_ = 0, inner_ = 0;
    bool ok_ = false;
};

TEST(YuyvToRgb, TouchesExactlyItsPairsAndNothingAround) {
    struct Case {
        int width, height;
    };
    // Pixel counts around the block sizes a fast path may use, odd ones, and empty frames.
    const Case cases[] = {{2, 1},  {4, 1},  {6, 1}, {8, 1},   {10, 1},  {16, 1},
                          {18, 1}, {34, 1}, {3, 3}, {642, 3}, {0, 480}, {-2, 1}};
    for (const Case &c : cases) {
        // One run catches accesses beyond the end, the other those before the start.
        for (const bool flushAtEnd : {true, false}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                         (flushAtEnd ? ", buffers end at a fence" : ", buffers start at a fence"));
            // A negative product counts as an empty frame, so -2 x 1 must touch nothing.
            const std::size_t pixels = static_cast<std::size_t>(std::max(0, c.width * c.height));
            // 3 x 3 has 9 pixels and so 4 pairs that run on across row ends; the ninth pixel is
            // not converted.
            const std::size_t pairs = pixels / 2;
            const std::size_t srcSize = 2 * pixels, dstSize = 3 * pixels;
            FencedMemory srcMemory(srcSize), dstMemory(dstSize);
            ASSERT_TRUE(srcMemory.ok() && dstMemory.ok());
            unsigned char *src = flushAtEnd ? srcMemory.endingAtEnd(srcSize) : srcMemory.atStart();
            unsigned char *dst = flushAtEnd ? dstMemory.endingAtEnd(dstSize) : dstMemory.atStart();
            std::vector<unsigned char> yuyv(srcSize);
            for (std::size_t i = 0; i < srcSize; ++i)
                yuyv[i] = static_cast<unsigned char>(i * 37 + 11);
            std::copy(yuyv.begin(), yuyv.end(), src);
            std::fill(dst, dst + dstSize, FencedMemory::kGuard);

            yuyv_to_rgb888(src, dst, c.width, c.height);

            const std::vector<unsigned char> expected =
                referenceFrame(std::vector<unsigned char>(yuyv.begin(), yuyv.begin() + 4 * pairs));
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dst));
            // For 3 x 3, 24 of the 27 bytes are written and the last 3 must keep the guard value.
            EXPECT_TRUE(std::all_of(dst + 6 * pairs, dst + dstSize, [](unsigned char b) {
                return b == FencedMemory::kGuard;
            })) << "wrote past its pairs";
            EXPECT_TRUE(dstMemory.guardIntactAround(dst, dstSize));
            EXPECT_TRUE(std::equal(yuyv.begin(), yuyv.end(), src)) << "changed its input";
            EXPECT_TRUE(srcMemory.guardIntactAround(src, srcSize));
        }
    }
}

} // namespace
