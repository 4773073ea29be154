/*
 * Checks the conversion of JPEG frames to RGB and RGB32 matrices against TurboJPEG's own decode of
 * the same bytes. Frames are generated, then cut, patched or extended in memory, and decoded into
 * a matrix filled with a known value, so that both the pixels written and those left alone can be
 * compared. Two outcomes are kept apart: a frame or matrix that is refused gives -1 and leaves the
 * matrix as it was, while damage in the scan data gives 0 and whatever pixels the library makes of
 * it. Helpers record libjpeg's errors through its callbacks, or capture what it prints.
 */
#include "frames.h"
#include "jiupian.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include <jerror.h>

#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What the matrix holds before a decode, so that untouched pixels can be told apart.
const cv::Scalar kBefore(0x5A, 0xA5, 0x3C);

// Rows come first, as in cv::Mat, while documentScene() and colourBlocks() take the width first.
// Each call makes new pixels, so a second call serves as the untouched original to compare with.
cv::Mat filledMatrix(int rows, int cols) {
    return cv::Mat(rows, cols, CV_8UC3, kBefore);
}

// Takes the frame by value, so the decoder gets a copy of its own and a frame shared between
// tests, such as sceneJpeg(), can't change under them.
int decode(Bytes data, cv::Mat &out) {
    return Mjpeg2RgbConvertEx(data.data(), static_cast<int>(data.size()), out);
}

::testing::AssertionResult samePixels(const cv::Mat &actual, const cv::Mat &expected) {
    // Checked first because absdiff throws on matrices of different sizes, which would hide the
    // plain message.
    if (actual.size() != expected.size() || actual.type() != expected.type())
        return ::testing::AssertionFailure() << "size or type differs";
    cv::Mat diff;
    cv::absdiff(actual, expected, diff);
    // countNonZero and minMaxLoc with a position need a single channel. Reshaped, a row of n
    // pixels is 3n columns wide, so the reported byte is 3 * column + channel: byte 7 is the green
    // of pixel 2.
    const cv::Mat flat = diff.reshape(1);
    if (cv::countNonZero(flat) == 0)
        return ::testing::AssertionSuccess();
    cv::Point at;
    cv::minMaxLoc(flat, nullptr, nullptr, nullptr, &at);
    return ::testing::AssertionFailure()
           << cv::countNonZero(flat) << " bytes differ, first large one at row " << at.y
           << ", byte " << at.x;
}

// An error manager that records what the library reports instead of printing it.
struct Recorder {
    // Must stay the first member: the library only knows the address of pub, and the callbacks
    // cast that address back to the Recorder.
    jpeg_error_mgr pub;
    std::jmp_buf exit;
    int fatal = -1;
    std::vector<int> warnings;
};

// The library doesn't expect error_exit to return, so this jumps back to the setjmp of whoever
// started the decode. That function must have set recorder.exit and must still be running.
void recordFatal(j_common_ptr cinfo) {
    auto *recorder = reinterpret_cast<Recorder *>(cinfo->err);
    recorder->fatal = cinfo->err->msg_code;
    std::longjmp(recorder->exit, 1);
}

void recordMessage(j_common_ptr cinfo, int level) {
    // Level -1 marks a warning about corrupt data; 0 and above are trace messages, which are
    // ignored.
    if (level < 0)
        reinterpret_cast<Recorder *>(cinfo->err)->warnings.push_back(cinfo->err->msg_code);
}

// The order matters: jpeg_std_error fills in every callback, so the two replacements come after
// it. Call it before jpeg_create_decompress, which can already report an error, and keep the
// recorder alive as long as cinfo, which points into it.
void useRecorder(jpeg_decompress_struct &cinfo, Recorder &recorder) {
    cinfo.err = jpeg_std_error(&recorder.pub);
    recorder.pub.error_exit = recordFatal;
    recorder.pub.emit_message = recordMessage;
}

// The message code of the fatal error that installing the source raises, or -1 for none.
int sourceFatalError(const unsigned char *data, unsigned long size) {
    jpeg_decompress_struct cinfo;
    Recorder recorder;
    useRecorder(cinfo, recorder);
    // setjmp returns 0 at first, and 1 when recordFatal jumps back here with the code already
    // stored.
    if (setjmp(recorder.exit)) {
        jpeg_destroy_decompress(&cinfo);
        return recorder.fatal;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src_tj(&cinfo, data, size);
    jpeg_destroy_decompress(&cinfo);
    return -1;
}

// What the code run by `work` writes to standard error, where libjpeg prints its warnings.
template <typename Work> std::string standardError(Work work) {
    // The switch is made on descriptor 2 itself, so the C library's stderr follows without being
    // told. The first flush keeps earlier text out of the capture; the one after work() pushes its
    // output into the capture before the old descriptor comes back.
    std::fflush(stderr);
    std::FILE *capture = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(capture), 2);
    work();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    // The duplicated descriptor shares its file position with capture, which therefore stands at
    // the end of the text just written.
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

std::size_t occurrences(const std::string &text, const std::string &what) {
    std::size_t count = 0;
    // Moves on by one character, not by the length of what, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Encoded at the first call and shared from then on. Tests that damage the frame copy it first.
const Bytes &sceneJpeg() {
    static const Bytes jpeg = encodeJpeg(documentScene(320, 240), 85, Sampling::S422);
    return jpeg;
}

TEST(MjpegDecode, ColourFrameFillsMatrixInRgbOrder) {
    // Flat colour blocks survive compression nearly unchanged, so a swapped channel or a shifted
    // row shows up against the source picture itself.
    const cv::Mat source = colourBlocks(128, 96);
    cv::Mat out = filledMatrix(96, 128);
    // Blocks of 16 pixels give 8 columns and 6 rows of centres, from 8,8 to 120,88. The tolerance
    // of 6 levels covers the rounding of a lossy format at quality 95, while a swapped channel in
    // a strong colour is much further off.
    ASSERT_EQ(decode(encodeJpeg(source, 95, Sampling::S422), out), 0);
    // Block centres, away from where subsampled chroma blends neighbouring blocks.
    for (int y = 8; y < 96; y += 16) {
        for (int x = 8; x < 128; x += 16) {
            const cv::Vec3b got = out.at<cv::Vec3b>(y, x), want = source.at<cv::Vec3b>(y, x);
            for (int channel = 0; channel < 3; ++channel)
                EXPECT_NEAR(got[channel], want[channel], 6)
                    << "block at " << x << "," << y << " channel " << channel;
        }
    }
}

TEST(MjpegDecode, PixelsEqualTheLibrarysOwnWholeImageDecode) {
    struct Case {
        int width, height;
        Sampling sampling;
        bool progressive;
    };
    // 642 x 482 and 97 x 61 don't end on a block boundary: 97 = 6 * 16 + 1, so the last block
    // column holds a single real pixel column and the halved chroma has to round up to 49 samples.
    // The decoder must drop the padding without shifting the rows.
    const Case cases[] = {
        {320, 240, Sampling::S422, false}, {642, 482, Sampling::S422, false},
        {97, 61, Sampling::S420, false},   {64, 48, Sampling::S444, false},
        {200, 150, Sampling::S422, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Bytes jpeg =
            encodeJpeg(documentScene(c.width, c.height), 85, c.sampling, c.progressive);
        cv::Mat out = filledMatrix(c.height, c.width);
        ASSERT_EQ(decode(jpeg, out), 0);
        EXPECT_TRUE(samePixels(out, turboDecodeRgb(jpeg)));
    }
}

TEST(MjpegDecode, EmptyInputFailsAndLeavesMatrixUntouched) {
    Bytes jpeg = sceneJpeg();
    struct Case {
        const char *name;
        unsigned char *data;
        int length;
    };
    // One argument is bad at a time: the null buffer comes with a positive length, and the bad
    // lengths with a real frame. The matrix has the frame's size, so it gives no reason to refuse.
    const Case cases[] = {
        {"null buffer", nullptr, 1000},
        {"length 0", jpeg.data(), 0},
        {"negative length", jpeg.data(), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat out = filledMatrix(240, 320);
        EXPECT_EQ(Mjpeg2RgbConvertEx(c.data, c.length, out), -1);
        EXPECT_TRUE(samePixels(out, filledMatrix(240, 320)));
    }
}

TEST(MjpegDecode, EmptyInputIsTheLibrarysEmptyInputError) {
    const unsigned char byte = 0xFF;
    EXPECT_EQ(sourceFatalError(nullptr, 1000), JERR_INPUT_EMPTY);
    EXPECT_EQ(sourceFatalError(&byte, 0), JERR_INPUT_EMPTY);
    // A single byte is enough, although it is no JPEG: installing the source looks only at the
    // pointer and the length, and the contents are first read with the header.
    EXPECT_EQ(sourceFatalError(&byte, 1), -1);
}

TEST(MjpegDecode, SourceRunningDryWarnsAndEndsTheImage) {
    jpeg_decompress_struct cinfo;
    Recorder recorder;
    useRecorder(cinfo, recorder);
    if (setjmp(recorder.exit)) {
        jpeg_destroy_decompress(&cinfo);
        FAIL() << "fatal library error " << recorder.fatal;
    }
    jpeg_create_decompress(&cinfo);
    const unsigned char data[3] = {1, 2, 3};
    jpeg_mem_src_tj(&cinfo, data, sizeof data);
    jpeg_source_mgr &src = *cinfo.src;
    // Compares addresses: the source reads the caller's buffer in place, so that buffer has to
    // outlive the decode.
    EXPECT_EQ(src.next_input_byte, data);
    EXPECT_EQ(src.bytes_in_buffer, sizeof data);

    // Asked for more: a warning, then an end-of-image marker.
    EXPECT_TRUE(src.fill_input_buffer(&cinfo));
    EXPECT_EQ(recorder.warnings, std::vector<int>{JWRN_JPEG_EOF});
    ASSERT_EQ(src.bytes_in_buffer, 2u);
    EXPECT_EQ(src.next_input_byte[0], 0xFF);
    EXPECT_EQ(src.next_input_byte[1], JPEG_EOI);

    // Skipping past the end lands inside the marker, after the same warning.
    jpeg_mem_src_tj(&cinfo, data, sizeof data);
    // Three bytes are there and four are to be skipped. The first three use up the buffer, the
    // refill supplies FF and the end-of-image code, and the fourth skip takes the FF, which leaves
    // one byte. src is still used here, so the second jpeg_mem_src_tj must have kept the same
    // source manager.
    src.skip_input_data(&cinfo, 4);
    // The recorder isn't cleared between the two parts, so the first entry is the earlier refill's
    // and the second is this skip's.
    EXPECT_EQ(recorder.warnings, (std::vector<int>{JWRN_JPEG_EOF, JWRN_JPEG_EOF}));
    ASSERT_EQ(src.bytes_in_buffer, 1u);
    EXPECT_EQ(src.next_input_byte[0], JPEG_EOI);
    // Skipping nothing, or backwards, changes nothing.
    src.skip_input_data(&cinfo, 0);
    src.skip_input_data(&cinfo, -3);
    EXPECT_EQ(src.bytes_in_buffer, 1u);
    jpeg_destroy_decompress(&cinfo);
}

TEST(MjpegDecode, TruncatedFrameWarnsOnceAndEndsAsIfComplete) {
    // A progressive frame is read to its end before the first row comes out, so a filler that
    // isn't an end-of-image marker fails it; a baseline frame shows the missing rows.
    struct Case {
        const char *name;
        bool progressive;
    };
    for (const Case c : {Case{"baseline", false}, Case{"progressive", true}}) {
        SCOPED_TRACE(c.name);
        const Bytes full = encodeJpeg(documentScene(320, 240), 85, Sampling::S422, c.progressive);
        const std::size_t scan = scanStart(full);
        ASSERT_NE(scan, npos);
        // Cuts halfway through the scan data, leaving the headers whole: with the scan at 600 in a
        // frame of 10600 bytes, 5600 are kept.
        const Bytes truncated(full.begin(), full.begin() + long(scan + (full.size() - scan) / 2));
        cv::Mat out = filledMatrix(240, 320);
        int result = 1;
        const std::string printed = standardError([&] { result = decode(truncated, out); });
        EXPECT_EQ(result, 0);
        // Only the decode under test runs inside the capture. The reference decode below happens
        // after stderr is restored, so nothing it prints can be counted here.
        EXPECT_EQ(occurrences(printed, "Premature end of JPEG file"), 1u) << printed;
        EXPECT_TRUE(samePixels(out, turboDecodeRgb(truncated)));
    }
}

TEST(MjpegDecode, CorruptHeaderFailsAndLeavesMatrixUntouched) {
    const Bytes &good = sceneJpeg();
    const std::size_t sof = findMarker(good, 0xC0);
    const std::size_t dht = findMarker(good, 0xC4);
    const std::size_t sos = findMarker(good, 0xDA);
    ASSERT_NE(sof, npos);
    ASSERT_NE(dht, npos);
    ASSERT_NE(sos, npos);
    struct Case {
        const char *name;
        std::size_t at;
        unsigned char value;
    };
    // SOF: FF C0, length (2), precision, height (2), width (2), ...; the height here is 240.
    const Case cases[] = {
        {"no start-of-image marker", 1, 0xD0},
        {"height 0", sof + 6, 0},
        {"12-bit precision", sof + 4, 12},
        {"lossless process", sof + 1, 0xC3},
        {"scan names a component the frame lacks", sos + 5, 9},
        {"Huffman table with too many codes", dht + 5, 0xFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        bad[c.at] = c.value;
        cv::Mat out = filledMatrix(240, 320);
        EXPECT_EQ(decode(bad, out), -1);
        EXPECT_TRUE(samePixels(out, filledMatrix(240, 320)));
    }

    SCOPED_TRACE("cut before the scan");
    cv::Mat out = filledMatrix(240, 320);
    // No scan has begun here, so there is no image to fill in and the call fails. Cut just after
    // the scan's header instead, the same frame gives 0, as the next test's fraction 0.0 shows.
    EXPECT_EQ(decode(Bytes(good.begin(), good.begin() + static_cast<long>(sos)), out), -1);
    EXPECT_TRUE(samePixels(out, filledMatrix(240, 320)));
}

TEST(MjpegDecode, FrameCutInItsScanDataGivesZero) {
    const Bytes &full = sceneJpeg();
    const std::size_t scan = scanStart(full);
    ASSERT_NE(scan, npos);
    const cv::Mat whole = turboDecodeRgb(full);
    for (const double fraction : {0.0, 0.1, 0.5, 0.9}) {
        SCOPED_TRACE("cut at " + std::to_string(fraction));
        // The 2 leaves out the end-of-image marker, so the fraction is one of entropy-coded data
        // alone. With the scan at 600 in a frame of 10602 bytes, 0.1 cuts at 1600, and 0.0 keeps
        // no coded data at all.
        const std::size_t cut =
            scan + static_cast<std::size_t>((full.size() - 2 - scan) * fraction);
        const Bytes truncated(full.begin(), full.begin() + static_cast<long>(cut));
        cv::Mat out = filledMatrix(240, 320);
        ASSERT_EQ(decode(truncated, out), 0);
        // The library fills in the missing part itself, the same way in its own entry point.
        EXPECT_TRUE(samePixels(out, turboDecodeRgb(truncated)));
        // What came before the cut is the picture itself: half the data holds at least the
        // first row of blocks.
        if (fraction >= 0.5) {
            // rowRange leaves out its end, so these are rows 0 to 7. 4:2:2 halves the chroma only
            // across, so they need nothing from the blocks below them, which may be lost.
            EXPECT_TRUE(samePixels(out.rowRange(0, 8), whole.rowRange(0, 8)));
        }
        // Every row was written.
        for (int y = 0; y < out.rows; ++y)
            ASSERT_FALSE(samePixels(out.row(y), filledMatrix(1, 320))) << "row " << y;
    }
}

TEST(MjpegDecode, DamagedScanDataStillGivesZero) {
    Bytes damaged = sceneJpeg();
    const std::size_t scan = scanStart(damaged);
    // The first 200 bytes stay intact, so the picture starts well. XOR with a value that isn't
    // zero changes every byte it hits, and it can also forge the start of a marker: 0xA5 becomes
    // 0xFF.
    for (std::size_t i = scan + 200; i < damaged.size() - 200; i += 997)
        damaged[i] ^= 0x5A;
    cv::Mat out = filledMatrix(240, 320);
    EXPECT_EQ(decode(damaged, out), 0);
    EXPECT_TRUE(samePixels(out, turboDecodeRgb(damaged)));
}

TEST(MjpegDecode, BytesAfterTheImageChangeNothing) {
    const Bytes &clean = sceneJpeg();
    const std::size_t eoi = findMarker(clean, 0xD9);
    // Makes sure that the marker found is the frame's last two bytes, so that body holds all the
    // coded data and lacks nothing but the marker.
    ASSERT_EQ(eoi, clean.size() - 2);
    const Bytes body(clean.begin(), clean.begin() + static_cast<long>(eoi));
    auto join = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Holds what could mislead a reader that scans on: a stuffed FF 00, the codes of a new image
    // and of a frame header, and a trailing FF with no code after it.
    const Bytes garbage = {0x12, 0xFF, 0x00, 0xFF, 0xD8, 0xFF, 0xC0, 0x77, 0xFF, 0xFF};
    struct Case {
        const char *name;
        Bytes frame;
    };
    const Case cases[] = {
        {"rest of a device buffer", join(clean, Bytes(64 * 1024, 0))},
        {"garbage after the marker", join(clean, garbage)},
        {"another frame after the marker", join(clean, clean)},
        {"end-of-image marker zeroed", join(body, {0x00, 0x00})},
        {"end-of-image marker cut in half", join(body, {0xFF})},
        {"no end-of-image marker", body},
        {"garbage instead of the marker", join(body, garbage)},
    };
    cv::Mat expected = filledMatrix(240, 320);
    ASSERT_EQ(decode(clean, expected), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat out = filledMatrix(240, 320);
        EXPECT_EQ(decode(c.frame, out), 0);
        EXPECT_TRUE(samePixels(out, expected));
    }
}

TEST(MjpegDecode, FrameWithoutHuffmanTablesUsesTheStandardOnes) {
    // Many cameras leave out the tables when they are the standard ones, as these are.
    const Bytes &full = sceneJpeg();
    const Bytes bare = withoutSegments(full, 0xC4);
    // Without these two checks the test would also pass if the helper had removed nothing.
    ASSERT_EQ(findMarker(bare, 0xC4), npos);
    ASSERT_LT(bare.size(), full.size());
    cv::Mat out = filledMatrix(240, 320);
    ASSERT_EQ(decode(bare, out), 0);
    // The reference is the frame that still has its tables: as they equal the standard ones,
    // leaving them out must not change a pixel.
    EXPECT_TRUE(samePixels(out, turboDecodeRgb(full)));
}

TEST(MjpegDecode, SmallerFrameLandsInTheTopLeftCornerUnsheared) {
    struct Case {
        int frameWidth, frameHeight;
    };
    // Smaller both ways, then in height only, in width only, and down to one pixel. Rows of 40
    // pixels take 120 bytes but start 192 bytes apart in the 64-wide matrix; writing them end to
    // end would shear the picture.
    for (const Case c : {Case{40, 24}, Case{64, 24}, Case{40, 48}, Case{1, 1}}) {
        SCOPED_TRACE(std::to_string(c.frameWidth) + "x" + std::to_string(c.frameHeight));
        const Bytes jpeg =
            encodeJpeg(documentScene(c.frameWidth, c.frameHeight), 85, Sampling::S422);
        cv::Mat out = filledMatrix(48, 64);
        ASSERT_EQ(decode(jpeg, out), 0);
        const cv::Rect frame(0, 0, c.frameWidth, c.frameHeight);
        EXPECT_TRUE(samePixels(out(frame), turboDecodeRgb(jpeg)));
        cv::Mat rest = out.clone();
        // Puts the old value back where the frame belongs. If the copy then equals an untouched
        // matrix, nothing was written to the right of the frame or below it.
        rest(frame).setTo(kBefore);
        EXPECT_TRUE(samePixels(rest, filledMatrix(48, 64)));
    }
}

TEST(MjpegDecode, MatrixWithGapsBetweenRowsIsWrittenRowByRow) {
    // A window into a larger matrix: rows are further apart than the frame is wide.
    const Bytes jpeg = encodeJpeg(documentScene(40, 24), 85, Sampling::S422);
    cv::Mat parent = filledMatrix(30, 50);
    // Rows start 150 bytes apart in the parent and the window uses 120 of them, so 30 bytes
    // between one row's end and the next row's start belong to the parent. out shares the parent's
    // pixels, which is why stray writes show up there.
    const cv::Rect window(3, 2, 40, 24);
    cv::Mat out = parent(window);
    ASSERT_EQ(decode(jpeg, out), 0);
    EXPECT_TRUE(samePixels(out, turboDecodeRgb(jpeg)));
    parent(window).setTo(kBefore);
    EXPECT_TRUE(samePixels(parent, filledMatrix(30, 50)));
}

TEST(MjpegDecode, FrameLargerThanTheMatrixFailsAndLeavesItUntouched) {
    struct Case {
        int frameWidth, frameHeight;
    };
    // One column too many, one row too many, then both by far: each side has to be checked by
    // itself, and before any row is written.
    for (const Case c : {Case{65, 48}, Case{64, 49}, Case{640, 480}}) {
        SCOPED_TRACE(std::to_string(c.frameWidth) + "x" + std::to_string(c.frameHeight));
        const Bytes jpeg =
            encodeJpeg(documentScene(c.frameWidth, c.frameHeight), 85, Sampling::S422);
        cv::Mat out = filledMatrix(48, 64);
        EXPECT_EQ(decode(jpeg, out), -1);
        EXPECT_TRUE(samePixels(out, filledMatrix(48, 64)));
    }
}

TEST(MjpegDecode, MatrixOfAnotherTypeIsRefused) {
    const Bytes jpeg = encodeJpeg(documentScene(64, 48), 85, Sampling::S422);
    // CV_16UC3 has the right number of channels but two bytes in each, so a check of the channel
    // count alone would let it through.
    for (const int type : {CV_8UC1, CV_8UC4, CV_16UC3}) {
        SCOPED_TRACE(type);
        cv::Mat out(48, 64, type, cv::Scalar::all(7));
        EXPECT_EQ(decode(jpeg, out), -1);
        // The comparison gives a mask that is nonzero wherever a value is no longer 7, so a count
        // of 0 means that nothing was written.
        EXPECT_EQ(cv::countNonZero(out.reshape(1) != 7), 0);
    }
    cv::Mat empty;
    // The matrix must arrive with its size and type set: the decoder doesn't allocate one for the
    // caller.
    EXPECT_EQ(decode(jpeg, empty), -1);
    EXPECT_TRUE(empty.empty());
}

TEST(MjpegDecode, GreyscaleFrameComesOutAsGreyRgb) {
    cv::Mat grey;
    cv::extractChannel(documentScene(320, 240), grey, 1);
    const Bytes jpeg = encodeJpeg(grey, 85, Sampling::Gray);
    cv::Mat out = filledMatrix(240, 320);
    ASSERT_EQ(decode(jpeg, out), 0);
    const cv::Mat expected = turboDecodeGray(jpeg);
    cv::Mat channels[3];
    cv::split(out, channels);
    for (const cv::Mat &channel : channels)
        EXPECT_TRUE(samePixels(channel, expected));
}

TEST(MjpegDecode, FourComponentFrameFailsAndLeavesMatrixUntouched) {
    cv::Mat out = filledMatrix(48, 64);
    // The frame has exactly the matrix's size, so it is the four components that make the call
    // fail.
    EXPECT_EQ(decode(encodeCmykJpeg(64, 48, 85), out), -1);
    EXPECT_TRUE(samePixels(out, filledMatrix(48, 64)));
}

TEST(MjpegDecode, Rgb32DecodeIsTheRgbDecodeInThePixmapsLayout) {
    // Format_RGB32 words 0xffRRGGBB: blue, green, red, 255 in memory on this machine.
    const Bytes &jpeg = sceneJpeg();
    cv::Mat rgb = filledMatrix(240, 320);
    ASSERT_EQ(decode(jpeg, rgb), 0);
    cv::Mat expected;
    cv::cvtColor(rgb, expected, cv::COLOR_RGB2BGRA);
    cv::Mat out(240, 320, CV_8UC4, cv::Scalar::all(7));
    ASSERT_EQ(Mjpeg2Rgb32ConvertEx(jpeg.data(), int(jpeg.size()), out, 1), 0);
    EXPECT_TRUE(samePixels(out, expected));

    // At half size: the library's own scaled decode, in the top-left corner of a larger matrix.
    tjhandle turbo = tjInitDecompress();
    cv::Mat half(120, 160, CV_8UC4);
    // TurboJPEG picks the scale from the size asked for: 160 x 120 out of 320 x 240 is one half. A
    // pitch of 0 means rows without gaps.
    ASSERT_EQ(tjDecompress2(turbo, jpeg.data(), jpeg.size(), half.data, 160, 0, 120, TJPF_BGRA, 0),
              0);
    tjDestroy(turbo);
    cv::Mat big(130, 170, CV_8UC4, cv::Scalar::all(7));
    ASSERT_EQ(Mjpeg2Rgb32ConvertEx(jpeg.data(), int(jpeg.size()), big, 2), 0);
    EXPECT_TRUE(samePixels(big(cv::Rect(0, 0, 160, 120)), half));
    EXPECT_EQ(cv::countNonZero(big.colRange(160, 170).reshape(1) != 7), 0);

    // At three eighths (each side rounded up), as the library scales it.
    turbo = tjInitDecompress();
    cv::Mat eighths(90, 120, CV_8UC4);
    ASSERT_EQ(
        tjDecompress2(turbo, jpeg.data(), jpeg.size(), eighths.data, 120, 0, 90, TJPF_BGRA, 0), 0);
    tjDestroy(turbo);
    cv::Mat scaled(90, 120, CV_8UC4, cv::Scalar::all(7));
    // The denominator comes before the numerator: 8, 3 is three eighths, which makes 320 x 240
    // into 120 x 90.
    ASSERT_EQ(Mjpeg2Rgb32ConvertEx(jpeg.data(), int(jpeg.size()), scaled, 8, 3), 0);
    EXPECT_TRUE(samePixels(scaled, eighths));
}

TEST(MjpegDecode, Rgb32DecodeRefusesWhatDoesNotFit) {
    const Bytes &jpeg = sceneJpeg();
    struct Case {
        const char *name;
        int rows, cols, type, scale;
        int numerator = 1;
    };
    // The short matrices lack just one row or column: half size needs 120 rows and three eighths
    // needs 90. In the last case 8 / 4 doubles the frame to 640 x 480, which the matrix could
    // hold, so the ratio itself is what is refused.
    const Case cases[] = {
        {"three channels", 240, 320, CV_8UC3, 1},
        {"too narrow", 240, 319, CV_8UC4, 1},
        {"too short at half size", 119, 160, CV_8UC4, 2},
        {"scale 3", 240, 320, CV_8UC4, 3},
        {"scale 0", 240, 320, CV_8UC4, 0},
        {"too short at three eighths", 89, 120, CV_8UC4, 8, 3},
        {"no eighths", 240, 320, CV_8UC4, 8, 0},
        {"larger than the frame", 480, 640, CV_8UC4, 4, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat out(c.rows, c.cols, c.type, cv::Scalar::all(7));
        EXPECT_EQ(Mjpeg2Rgb32ConvertEx(jpeg.data(), int(jpeg.size()), out, c.scale, c.numerator),
                  -1);
        EXPECT_EQ(cv::countNonZero(out.reshape(1) != 7), 0);
    }
    cv::Mat out(240, 320, CV_8UC4, cv::Scalar::all(7));
    EXPECT_EQ(Mjpeg2Rgb32ConvertEx(jpeg.data(), 0, out, 1), -1);
}

// Baseline JPEG with a restart marker after every row of blocks, through libjpeg itself.
Bytes encodeWithRestarts(const cv::Mat &rgb) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer the library allocates one with malloc and enlarges it as needed. buffer
    // and size are final only after jpeg_finish_compress, and the caller has to free the memory.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(rgb.cols);
    cinfo.image_height = static_cast<JDIMENSION>(rgb.rows);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs in_color_space to be set, and resets the other parameters, so the quality and the
    // restart interval must follow it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 85, TRUE);
    cinfo.restart_in_rows = 1;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.ptr(static_cast<int>(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes jpeg(buffer, buffer + size);
    std::free(buffer);
    return jpeg;
}

// The frame with count zeros before its scan's marker, outside any segment, as some cameras
// send every frame.
Bytes withExtraneousBytes(const Bytes &jpeg, std::size_t count) {
    Bytes out = jpeg;
    // The library skips such bytes on its way to the next marker and warns about them, though no
    // picture data is lost.
    out.insert(out.begin() + static_cast<long>(findMarker(jpeg, 0xDA)), count, 0);
    return out;
}

// The frame with its second restart marker numbered as if one had been skipped.
Bytes withRestartMarkerOutOfPlace(const Bytes &jpeg) {
    Bytes out = jpeg;
    for (std::size_t i = scanStart(out); i + 1 < out.size(); ++i) {
        // Restart markers count from D0 to D7 and start over, so the second one is D1. Inside the
        // scan a data byte FF is followed by 00, so this pair can only be a marker.
        if (out[i] == 0xFF && out[i + 1] == 0xD1) {
            out[i + 1] = 0xD4;
            break;
        }
    }
    return out;
}

TEST(MjpegDecode, WholeOnlyWhenTheFrameFillsTheMatrixWithNothingLost) {
    const Bytes &good = sceneJpeg();
    const std::size_t scan = scanStart(good);
    Bytes damaged = good;
    for (std::size_t i = scan + 200; i < damaged.size() - 200; i += 997)
        damaged[i] ^= 0x5A;
    const Bytes restarts = encodeWithRestarts(documentScene(320, 240));
    // The FF DD segment announces the restart interval; without it the two restart cases would
    // test an ordinary frame.
    ASSERT_NE(findMarker(restarts, 0xDD), npos);
    Bytes noEnd(good.begin(), good.end() - 2);
    Bytes trailing = good;
    trailing.insert(trailing.end(), 4096, 0);
    struct Case {
        const char *name;
        Bytes frame;
        int result;
        bool whole;
    };
    const Case cases[] = {
        {"well-formed", good, 0, true},
        {"extraneous bytes before the scan", withExtraneousBytes(good, 9), 0, true},
        {"restart markers in place", restarts, 0, true},
        // The library reads ahead past the last block and finds the data at an end.
        {"no end-of-image marker", noEnd, 0, false},
        {"rest of the device buffer after it", trailing, 0, true},
        {"cut in its scan data", Bytes(good.begin(), good.begin() + long(scan + 3000)), 0, false},
        {"corrupt entropy-coded data", damaged, 0, false},
        {"restart marker out of place", withRestartMarkerOutOfPlace(restarts), 0, false},
        {"smaller than the matrix", encodeJpeg(documentScene(160, 120), 85, Sampling::S422), 0,
         false},
        {"narrower than the matrix", encodeJpeg(documentScene(304, 240), 85, Sampling::S422), 0,
         false},
        {"larger than the matrix", encodeJpeg(documentScene(336, 240), 85, Sampling::S422), -1,
         false},
        {"corrupt header", Bytes(good.begin(), good.begin() + long(findMarker(good, 0xDA))), -1,
         false},
        {"empty", Bytes(), -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat out = filledMatrix(240, 320);
        Bytes frame = c.frame;
        // Starts as the opposite of what is expected, so a case passes only if the decoder sets
        // the flag itself, also when it returns -1.
        bool whole = !c.whole;
        std::string printed;
        int result = 1;
        printed = standardError(
            [&] { result = Mjpeg2RgbConvertEx(frame.data(), int(frame.size()), out, &whole); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(whole, c.whole);
        // Asking changes nothing of the result or the pixels, nor the library's own output.
        cv::Mat plain = filledMatrix(240, 320);
        std::string printedPlain;
        printedPlain = standardError([&] { EXPECT_EQ(decode(c.frame, plain), c.result); });
        EXPECT_TRUE(samePixels(out, plain));
        EXPECT_EQ(printed, printedPlain);
    }
}

TEST(MjpegDecode, Rgb32DecodeTellsWholeAtEachScale) {
    const Bytes &good = sceneJpeg();
    const Bytes cut(good.begin(), good.begin() + long(scanStart(good) + 3000));
    for (const int scale : {1, 2, 4, 8}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        // Divides rounding up, as the library sizes a scaled picture: at scale 8, (320 + 7) / 8 =
        // 40 and (240 + 7) / 8 = 30.
        const int cols = (320 + scale - 1) / scale, rows = (240 + scale - 1) / scale;
        struct Case {
            const char *name;
            Bytes frame;
            int extraCols;
            bool whole;
        };
        const Case cases[] = {
            {"well-formed, matrix of its size", good, 0, true},
            {"extraneous bytes before the scan", withExtraneousBytes(good, 3), 0, true},
            {"matrix wider than the frame", good, 1, false},
            {"cut in its scan data", cut, 0, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            cv::Mat out(rows, cols + c.extraCols, CV_8UC4, cv::Scalar::all(7));
            bool whole = !c.whole;
            int result = 1;
            // The captured text is dropped; the capture only keeps the library's warnings out of
            // the test's output.
            standardError([&] {
                result = Mjpeg2Rgb32ConvertEx(c.frame.data(), int(c.frame.size()), out, scale, 1,
                                              &whole);
            });
            EXPECT_EQ(result, 0);
            EXPECT_EQ(whole, c.whole);
        }
        // One row short at every scale. The flag starts as true, so a refused frame must actively
        // clear it.
        cv::Mat small(rows - 1, cols, CV_8UC4);
        bool whole = true;
        EXPECT_EQ(Mjpeg2Rgb32ConvertEx(good.data(), int(good.size()), small, scale, 1, &whole), -1);
        EXPECT_FALSE(whole);
    }
}

TEST(MjpegDecode, CovertOneLineCopiesWholePixelsOnly) {
    const unsigned char source[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const int width : {-1, 0, 1, 3}) {
        SCOPED_TRACE(width);
        // One guard byte, room for the 12 source bytes, and one more guard. Width 3 copies 9 bytes
        // to target[1] through target[9], so target[0] and target[10] onwards must keep 0xEE;
        // widths 0 and -1 must copy nothing.
        unsigned char target[14];
        std::fill(std::begin(target), std::end(target), 0xEE);
        CovertOneLine(width, source, target + 1);
        const int copied = width > 0 ? 3 * width : 0;
        EXPECT_EQ(target[0], 0xEE);
        for (int i = 0; i < 13; ++i)
            EXPECT_EQ(target[1 + i], i < copied ? source[i] : 0xEE) << "byte " << i;
    }
}

} // namespace
