// What tests rely on beyond V4L2 itself: the frame number survives scaling and JPEG loss,
// file frames come through unchanged, and each process has cameras of its own.
#include "v4l2client.h"
#include "vcamtest.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <turbojpeg.h>

using v4l2test::Client;
using vcamtest::Cameras;

namespace {

using Rgb = std::vector<unsigned char>;

// Box filter when shrinking, nearest pixel otherwise: the two ways a preview gets scaled.
Rgb scale(const Rgb &src, int sw, int sh, int dw, int dh) {
    Rgb out(static_cast<size_t>(dw) * dh * 3);
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            // Target pixel x covers source columns x0 up to but not including x1. From 2592 to 640
            // wide, x = 1 covers columns 4 to 7. When enlarging to 3000, x = 0 would get an empty
            // range 0 to 0; max makes it one pixel wide, which also keeps the divisor below from
            // being zero.
            const int x0 = x * sw / dw, x1 = std::max(x0 + 1, (x + 1) * sw / dw);
            const int y0 = y * sh / dh, y1 = std::max(y0 + 1, (y + 1) * sh / dh);
            for (int c = 0; c < 3; ++c) {
                long sum = 0;
                for (int yy = y0; yy < y1; ++yy)
                    for (int xx = x0; xx < x1; ++xx)
                        sum += src[(static_cast<size_t>(yy) * sw + xx) * 3 + c];
                // The mean of the box, rounded down; for a box of one pixel it is that pixel
                // unchanged.
                out[(static_cast<size_t>(y) * dw + x) * 3 + c] =
                    static_cast<unsigned char>(sum / ((x1 - x0) * (y1 - y0)));
            }
        }
    return out;
}

// Through JPEG once more at a poor quality.
Rgb lossy(const Rgb &src, int w, int h, int quality) {
    std::unique_ptr<void, int (*)(tjhandle)> enc(tjInitCompress(), tjDestroy);
    std::unique_ptr<void, int (*)(tjhandle)> dec(tjInitDecompress(), tjDestroy);
    // Starting from null lets TurboJPEG allocate the output, which is why tjFree has to release
    // it.
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(
        tjCompress2(enc.get(), src.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, 0),
        0);
    Rgb out(src.size());
    EXPECT_EQ(tjDecompress2(dec.get(), jpeg, size, out.data(), w, 0, h, TJPF_RGB, 0), 0);
    tjFree(jpeg);
    return out;
}

TEST(FrameNumber, SurvivesScalingAndJpegLoss) {
    for (const char *format : {"MJPG", "YUYV"}) {
        SCOPED_TRACE(format);
        // A new set of cameras for each format, so the frame numbers start at 0 again.
        Cameras cameras = Cameras::fromFile("demo");
        Client client("/dev/video0");
        const uint32_t f = vcamtest::fourcc(format[0], format[1], format[2], format[3]);
        ASSERT_EQ(client.start(f, 2592, 1944), 0);
        // A few frames in, and one with a number of many bits set.
        for (long n = 0; n < 4; ++n) {
            v4l2_buffer b;
            ASSERT_EQ(client.dequeue(b), 0);
            // Can be requeued at once: the picture examined below comes from the fixture's copy of
            // frame n, not from the mapped buffer.
            ASSERT_EQ(client.queue(b.index), 0);
            vcamtest::Frame frame;
            ASSERT_TRUE(cameras.frame("/dev/video0", n, frame));
            Rgb rgb;
            int w = 0, h = 0;
            ASSERT_TRUE(vcamtest::decodeFrame(frame, rgb, w, h));
            ASSERT_EQ(w, 2592);
            EXPECT_EQ(vcamtest::frameNumber(rgb.data(), w, h), n);
            // 810x500 also changes the aspect ratio, 160x120 shrinks about 16 times each way, and
            // 3000x2250 enlarges, which takes the nearest pixel path of scale.
            const struct {
                int w, h;
            } sizes[] = {{640, 480}, {810, 500}, {320, 240}, {160, 120}, {3000, 2250}};
            for (const auto &s : sizes) {
                const Rgb small = scale(rgb, w, h, s.w, s.h);
                EXPECT_EQ(vcamtest::frameNumber(small.data(), s.w, s.h), n) << s.w << "x" << s.h;
                // The loss is added after scaling, so both kinds of damage have to be survived
                // together.
                const Rgb poor = lossy(small, s.w, s.h, 30);
                EXPECT_EQ(vcamtest::frameNumber(poor.data(), s.w, s.h), n) << s.w << "x" << s.h;
            }
        }
    }
}

TEST(FrameNumber, NoStampNoNumber) {
    const int w = 320, h = 240;
    Rgb white(static_cast<size_t>(w) * h * 3, 255), stripes = white;
    // Vertical stripes seven pixels wide: i / 3 is the pixel and % w its column, so columns 0 to 6
    // stay white and 7 to 13 turn black. Sharp edges alone must not pass for a number.
    for (size_t i = 0; i < stripes.size(); i += 3)
        if ((i / 3 % w) / 7 % 2)
            stripes[i] = stripes[i + 1] = stripes[i + 2] = 0;
    EXPECT_EQ(vcamtest::frameNumber(white.data(), w, h), -1);
    EXPECT_EQ(vcamtest::frameNumber(stripes.data(), w, h), -1);
    EXPECT_EQ(vcamtest::frameNumber(nullptr, w, h), -1);
}

TEST(FileFrames, AreSentByteForByte) {
    // Two small JPEG files of our own making, sent in turn.
    std::unique_ptr<void, int (*)(tjhandle)> enc(tjInitCompress(), tjDestroy);
    // Handed to the cameras as well, since the scenario gives the files by bare name.
    const std::string dir = ::testing::TempDir();
    std::vector<std::vector<unsigned char>> files;
    for (int i = 0; i < 2; ++i) {
        // Two plain greys, 60 and 160, so that the files differ and a wrong order would be
        // noticed.
        Rgb pixels(64 * 48 * 3, static_cast<unsigned char>(60 + 100 * i));
        unsigned char *jpeg = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(tjCompress2(enc.get(), pixels.data(), 64, 0, 48, TJPF_RGB, &jpeg, &size,
                              TJSAMP_422, 90, 0),
                  0);
        // The bytes are copied before tjFree gives up the buffer.
        files.emplace_back(jpeg, jpeg + size);
        tjFree(jpeg);
        // Closed at the end of each round, which flushes the file before the cameras are created
        // from it.
        std::unique_ptr<FILE, int (*)(FILE *)> out(
            std::fopen((dir + "/vcam-file" + std::to_string(i) + ".jpg").c_str(), "wb"), fclose);
        ASSERT_TRUE(out);
        ASSERT_EQ(std::fwrite(files.back().data(), 1, size, out.get()), size);
    }
    Cameras cameras("[video0]\nusb = 1778:0210\nfps = 30\nformat = MJPG 64x48\n"
                    "source = files vcam-file0.jpg vcam-file1.jpg\n",
                    dir);
    Client client("/dev/video0");
    ASSERT_EQ(client.start(V4L2_PIX_FMT_MJPEG, 64, 48), 0);
    for (int n = 0; n < 4; ++n) {
        v4l2_buffer b;
        ASSERT_EQ(client.dequeue(b), 0);
        // Frames 0 and 2 must be the first file, 1 and 3 the second: after the last file the list
        // starts over.
        const auto &want = files[static_cast<size_t>(n % 2)];
        ASSERT_EQ(b.bytesused, want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), client.mapping(b.index).bytes()));
        ASSERT_EQ(client.queue(b.index), 0);
    }
}

// Returns what the command printed. The exit status is dropped, and a failed popen gives an empty
// string, so callers have to judge by the text.
std::string run(const std::string &command) {
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0)
        out.append(buf, n);
    return out;
}

TEST(Isolation, AnotherProcessHasCamerasOfItsOwn) {
    const char *runner = std::getenv("VCAM_RUN");
    // Checked before use because a null pointer must not be added to a std::string.
    ASSERT_TRUE(runner) << "VCAM_RUN names tests/vcam/vcam-run";
    Cameras cameras = Cameras::fromFile("mjpeg-only");
    Client client("/dev/video0");
    ASSERT_EQ(client.start(V4L2_PIX_FMT_MJPEG, 640, 480), 0);
    // While this process streams from its /dev/video0, another one has a different camera
    // under the same name, and streams from it too.
    const std::string out =
        run(std::string("env -u LD_PRELOAD -u UMOCKDEV_DIR '") + runner +
            "' both -- sh -c 'v4l2-ctl -d /dev/video0 --info --stream-mmap --stream-count=3' 2>&1");
    // The card name belongs to the other process's scenario, and MJ-1 must be absent from its
    // output. The command drops LD_PRELOAD and UMOCKDEV_DIR from the child's environment, so it
    // doesn't inherit this process's setup; its stderr is merged in, so errors show up in the
    // failure text.
    EXPECT_NE(out.find("Dual Format Camera: DF-2"), std::string::npos) << out;
    EXPECT_EQ(out.find("MJ-1"), std::string::npos) << out;
    // The stream of this process must still deliver after the other one has come and gone.
    v4l2_buffer b;
    ASSERT_EQ(client.dequeue(b), 0);
    vcamtest::Frame frame;
    ASSERT_TRUE(cameras.frame("/dev/video0", 0, frame));
    EXPECT_EQ(frame.width, 640);
    // Nothing the other process did reached this process's log.
    EXPECT_EQ(cameras.calls("open ").size(), 1u);
}

} // namespace
