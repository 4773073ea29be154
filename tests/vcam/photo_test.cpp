// The scene's photograph-like look: frames are the document tests' photographs of a page in
// the scene's pose, with their number stamped in; without its keys the scene is as it was.
#include "photoscenes.h"
#include "v4l2client.h"
#include "vcamtest.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using v4l2test::Client;
using vcamtest::Cameras;

namespace {

const uint32_t MJPG = V4L2_PIX_FMT_MJPEG, YUYV = V4L2_PIX_FMT_YUYV;

// PSNR of a against b (packed RGB), over the rows outside the frame-number stamp (which
// lies between 92.5% and 96.5% of the height, a margin added).
double psnrOutsideStamp(const std::vector<unsigned char> &a, const cv::Mat &b, int width,
                        int height) {
    const int stampTop = int(0.925 * height) - 4, stampBottom = int(0.965 * height) + 4;
    double sum = 0;
    long count = 0;
    for (int y = 0; y < height; ++y) {
        if (y >= stampTop && y < stampBottom)
            continue;
        const unsigned char *p = a.data() + size_t(y) * width * 3, *q = b.ptr(y);
        for (int i = 0; i < width * 3; ++i) {
            const double d = double(p[i]) - double(q[i]);
            sum += d * d;
        }
        count += width * 3;
    }
    const double mse = sum / double(count);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct PhotoCase {
    const char *keys; // the scene's lines of the scenario
    uint32_t format;
    int width, height;
    PhotoSetup setup; // the picture of pose 0 (frame, page, tilt, centre: filled below)
    double minPsnr;   // measured: 36.6 to 38.3 dB through JPEG, 42 dB raw; another seed's
                      // desk and noise give about 20 dB
};

// Pose 0 of the scene: the page as the plain scene has it, 0.8 of the frame's height tall
// and A4-shaped, turned by tilt - turn and moved by -drift (the start of the turning), or
// by tilt alone when there is one pose.
PhotoSetup poseZero(PhotoSetup s, int width, int height, double tilt, double turn, double drift,
                    int poses) {
    const double t = poses > 1 ? -1 : 0;
    s.frame = cv::Size(width, height);
    s.page = cv::Size(int(std::lround(0.8 * height / 1.414)), int(std::lround(0.8 * height)));
    s.tilt = tilt + turn * t;
    s.centre =
        cv::Point2f(float((0.5 + drift * t) * width), float((0.5 + 0.3 * drift * t) * height));
    s.jpegQuality = 0;
    s.seed = 1; // video0's
    return s;
}

TEST(PhotoLook, FramesArePhotographsOfThePoseWithTheirNumber) {
    const PhotoCase cases[] = {
        {"scene.desk = light_wood\nscene.light = lamp_left\nscene.content = dense_text\n"
         "scene.tilt = 6\nscene.poses = 1\njpeg.quality = 95\n",
         MJPG, 1280, 960,
         poseZero({{}, {}, 0, {}, Desk::LightWood, Light::LampLeft, Content::DenseText}, 1280, 960,
                  6, 0, 0, 1),
         34},
        // Unset keys default to a dark wooden desk, even light and text; the pose moves.
        {"scene.content = text\nscene.tilt = 8\nscene.turn = 3\nscene.drift = 0.03\n", MJPG, 640,
         480,
         poseZero({{}, {}, 0, {}, Desk::DarkWood, Light::Even, Content::Text}, 640, 480, 8, 3, 0.03,
                  12),
         34},
        {"scene.desk = dark_wood\nscene.light = vignette\nscene.content = table\n"
         "scene.shadow = yes\nscene.perspective = 0.05\nscene.tilt = -5\nscene.turn = 2\n"
         "scene.poses = 3\n",
         MJPG, 1600, 1200,
         [] {
             PhotoSetup s{{}, {}, 0, {}, Desk::DarkWood, Light::Vignette, Content::Table};
             s.shadow = true;
             s.perspective = 0.05;
             return poseZero(s, 1600, 1200, -5, 2, 0.03, 3);
         }(),
         34},
        {"scene.desk = cluttered\nscene.light = spot\nscene.content = receipt\n", YUYV, 640, 480,
         poseZero({{}, {}, 0, {}, Desk::Cluttered, Light::Spot, Content::Receipt}, 640, 480, 8, 3,
                  0.03, 12),
         40},
    };
    for (const PhotoCase &c : cases) {
        SCOPED_TRACE(c.keys);
        const std::string fmt = c.format == MJPG ? "MJPG" : "YUYV";
        Cameras cameras("[video0]\nusb = 1778:0210\nfps = 30\nformat = " + fmt + " " +
                        std::to_string(c.width) + "x" + std::to_string(c.height) + "\n" + c.keys);
        Client client("/dev/video0");
        ASSERT_EQ(client.start(c.format, c.width, c.height), 0);
        const PhotoScene want = photoOfPage(c.setup);
        for (long n = 0; n < 3; ++n) {
            v4l2_buffer b;
            ASSERT_EQ(client.dequeue(b), 0);
            ASSERT_EQ(client.queue(b.index), 0);
            vcamtest::Frame frame;
            ASSERT_TRUE(cameras.frame("/dev/video0", n, frame));
            std::vector<unsigned char> rgb;
            int w = 0, h = 0;
            ASSERT_TRUE(vcamtest::decodeFrame(frame, rgb, w, h));
            ASSERT_EQ(w, c.width);
            ASSERT_EQ(h, c.height);
            EXPECT_EQ(vcamtest::frameNumber(rgb.data(), w, h), n);
            const double psnr = psnrOutsideStamp(rgb, want.rgb, w, h);
            EXPECT_GE(psnr, c.minPsnr) << "frame " << n;
        }
    }
}

// Frames of the plain scene, byte for byte as the scene drew them before it had a
// photograph-like look: a hash of the first four YUYV frames, four poses of it.
TEST(PhotoLook, PlainSceneIsUnchanged) {
    for (const char *extra : {"", "scene.shadow = yes\nscene.perspective = 0.05\n"}) {
        SCOPED_TRACE(extra);
        Cameras cameras(std::string("[video0]\nusb = 1778:0210\nfps = 30\nformat = YUYV 640x480\n"
                                    "scene.period = 0.4\n") +
                        extra);
        Client client("/dev/video0");
        ASSERT_EQ(client.start(YUYV, 640, 480), 0);
        uint64_t hash = 1469598103934665603ull; // FNV-1a
        for (long n = 0; n < 4; ++n) {
            v4l2_buffer b;
            ASSERT_EQ(client.dequeue(b), 0);
            ASSERT_EQ(client.queue(b.index), 0);
            vcamtest::Frame frame;
            ASSERT_TRUE(cameras.frame("/dev/video0", n, frame));
            ASSERT_EQ(frame.bytes.size(), 640u * 480u * 2);
            for (const unsigned char byte : frame.bytes)
                hash = (hash ^ byte) * 1099511628211ull;
        }
        EXPECT_EQ(hash, 0xcda825f4bb117b1dull);
    }
}

} // namespace
