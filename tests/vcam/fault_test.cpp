// Every fault a scenario can inject, seen from a V4L2 client.
#include "v4l2client.h"
#include "vcamtest.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <turbojpeg.h>

using v4l2test::Client;
using v4l2test::xioctl;
using vcamtest::Cameras;

namespace {

// Each test starts a simulated camera set from scenario text or a named scenario, opens
// /dev/video0 as an ordinary V4L2 client, and compares errors, buffers and frame bytes with what
// the scenario asked for. The table cases share one parameterized test, which starts the cameras
// and hands them to the case's check. The other tests look into the frames, using libjpeg-turbo as
// a judge apart from the simulator. Cameras has to exist before a client opens the node, and the
// loops give each buffer back after reading it so that the stream does not run dry.
const uint32_t MJPG = V4L2_PIX_FMT_MJPEG, YUYV = V4L2_PIX_FMT_YUYV;
const char *const node = "/dev/video0";

// The extra lines go last so that they stay inside the [video0] section. An empty string gives the
// plain camera, and several settings can be passed with newlines between them.
std::string scenario(const std::string &faults) {
    return "[video0]\nusb = 1778:0210\nfps = 30\nformat = MJPG 640x480 1280x960\n"
           "format = YUYV 640x480\n" +
           faults + "\n";
}

// The lines are appended to the base scenario before the cameras start, and check then opens its
// own clients. The name becomes part of the gtest name, so it must be unique and made of letters,
// digits or underscores.
struct FaultCase {
    const char *name;
    const char *lines;
    std::function<void(Cameras &)> check;
};

// Each buffer is requeued at once, so count may exceed the number of buffers. A failed ASSERT
// leaves this helper but not the caller, which carries on with its next line.
void expectFrames(Client &client, int count) {
    for (int i = 0; i < count; ++i) {
        v4l2_buffer b;
        ASSERT_EQ(client.dequeue(b), 0) << "frame " << i;
        ASSERT_EQ(client.queue(b.index), 0);
    }
}

const FaultCase faultCases[] = {
    {"IoctlFailsEveryTime", "fault.ioctl = VIDIOC_S_INPUT EIO",
     [](Cameras &) {
         Client c(node);
         int input = 0;
         EXPECT_EQ(xioctl(c.fd(), VIDIOC_S_INPUT, &input), EIO);
         EXPECT_EQ(xioctl(c.fd(), VIDIOC_S_INPUT, &input), EIO);
         // Another ioctl on the same descriptor still works, so the fault is tied to the named
         // request and not to the device.
         v4l2_capability cap{};
         EXPECT_EQ(xioctl(c.fd(), VIDIOC_QUERYCAP, &cap), 0);
     }},
    {"IoctlFailsOnlyTheNthCall", "fault.ioctl = VIDIOC_QBUF EINVAL 3",
     [](Cameras &cameras) {
         Client c(node);
         v4l2_format f;
         uint32_t granted = 0;
         ASSERT_EQ(c.setFormat(MJPG, 640, 480, f), 0);
         ASSERT_EQ(c.request(5, granted), 0);
         EXPECT_EQ(c.queue(0), 0);
         EXPECT_EQ(c.queue(1), 0);
         // Buffers 0 and 1 use up calls one and two, so the third call fails. The fourth queues
         // the same buffer, which shows that the refused call did not take it.
         EXPECT_EQ(c.queue(2), EINVAL);
         EXPECT_EQ(c.queue(2), 0);
         // Failed calls are logged too, and the list counts from zero: at(2) is the third QBUF.
         EXPECT_EQ(cameras.calls("ioctl /dev/video0 VIDIOC_QBUF").at(2),
                   "ioctl /dev/video0 VIDIOC_QBUF index=2 -> EINVAL");
     }},
    {"OpenFails", "fault.open = EACCES",
     [](Cameras &cameras) {
         // Built without a node so that the test gets the error code from open() itself.
         Client c;
         EXPECT_EQ(c.open(node), EACCES);
         EXPECT_EQ(c.open(node), EACCES);
         EXPECT_EQ(cameras.calls().at(0), "open /dev/video0 O_RDWR -> EACCES");
         struct stat st {};
         EXPECT_EQ(stat(node, &st), 0); // the node is there, it just can't be opened
     }},
    {"OpenFailsOnlyTheNthTime", "fault.open = EBUSY 2",
     [](Cameras &) {
         // The count runs over opens of the node, not per client: b makes the second open while a
         // still holds the first, and c makes the third.
         Client a, b, c;
         EXPECT_EQ(a.open(node), 0);
         EXPECT_EQ(b.open(node), EBUSY);
         EXPECT_EQ(c.open(node), 0);
     }},
    {"MappingFailsOnlyTheNthTime", "fault.mmap = ENOMEM 2",
     [](Cameras &cameras) {
         Client c(node);
         v4l2_format f;
         uint32_t granted = 0;
         ASSERT_EQ(c.setFormat(MJPG, 640, 480, f), 0);
         ASSERT_EQ(c.request(3, granted), 0);
         // This takes the first mapping, so the direct mmap below is the second one, which the
         // fault hits.
         EXPECT_EQ(c.mapAll(1), 0);
         v4l2_buffer b;
         ASSERT_EQ(c.query(1, b), 0);
         void *p = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, c.fd(), b.m.offset);
         EXPECT_EQ(p, MAP_FAILED);
         EXPECT_EQ(errno, ENOMEM);
         // The same arguments work on the third try. The client does not know of this mapping, so
         // it is unmapped by hand.
         p = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, c.fd(), b.m.offset);
         ASSERT_NE(p, MAP_FAILED);
         munmap(p, b.length);
         EXPECT_EQ(cameras.calls("mmap ").at(1),
                   "mmap /dev/video0 offset=" + std::to_string(b.m.offset) +
                       " length=" + std::to_string(b.length) + " -> ENOMEM");
     }},
    {"FewerBuffers", "buffers = 3",
     [](Cameras &cameras) {
         Client c(node);
         uint32_t granted = 0;
         ASSERT_EQ(c.request(5, granted), 0);
         EXPECT_EQ(granted, 3u);
         EXPECT_EQ(cameras.state(node).buffers, 3);
         v4l2_buffer b;
         // With three buffers the valid indexes are 0 to 2, so 3 is the first one past the end.
         EXPECT_EQ(c.query(3, b), EINVAL);
     }},
    {"MoreBuffers", "buffers = 8",
     [](Cameras &) {
         Client c(node);
         uint32_t granted = 0;
         ASSERT_EQ(c.request(5, granted), 0);
         // REQBUFS may grant more than was asked for. A client has to go by the granted count,
         // here 8 for a request of 5, when it maps and queues.
         EXPECT_EQ(granted, 8u);
         ASSERT_EQ(c.mapAll(8), 0);
         for (uint32_t i = 0; i < 8; ++i)
             ASSERT_EQ(c.queue(i), 0);
         ASSERT_EQ(c.streamOn(), 0);
         // All eight take part: the buffers come back in the order they were queued.
         for (uint32_t i = 0; i < 8; ++i) {
             v4l2_buffer b;
             ASSERT_EQ(c.dequeue(b), 0);
             EXPECT_EQ(b.index, i);
         }
     }},
    {"InvalidIndexOnDequeue", "fault.dqbuf_index = 7 3",
     [](Cameras &cameras) {
         Client c(node);
         ASSERT_EQ(c.start(MJPG, 640, 480), 0);
         // In "7 3" the second number is how many dequeues pass first: three good frames, then the
         // fourth reports index 7.
         expectFrames(c, 3);
         v4l2_buffer b;
         ASSERT_EQ(c.dequeue(b), 0);
         EXPECT_EQ(b.index, 7u);
         // No buffer 7 exists, so it cannot be given back, and the one really filled stays out of
         // the queue.
         EXPECT_EQ(c.queue(7), EINVAL);
         ASSERT_EQ(c.dequeue(b), 0); // the stream goes on with the other buffers
         EXPECT_LT(b.index, 5u);
         // Three good frames, the misreported one and the one after it make at least five.
         EXPECT_GE(cameras.state(node).frames, 5); // the clock may have filled one more
     }},
    {"UnplugAfterFrames", "fault.unplug_after = 3",
     [](Cameras &cameras) {
         Client c(node);
         ASSERT_EQ(c.start(MJPG, 640, 480), 0);
         expectFrames(c, 3);
         v4l2_buffer b;
         EXPECT_EQ(c.dequeue(b), ENODEV);
         // Asked twice because the error must last: a client that retries gets ENODEV again, not a
         // frame.
         EXPECT_EQ(c.dequeue(b), ENODEV);
         EXPECT_EQ(c.queue(0), ENODEV);
         EXPECT_EQ(c.streamOff(), ENODEV);
         v4l2_capability cap{};
         EXPECT_EQ(xioctl(c.fd(), VIDIOC_QUERYCAP, &cap), ENODEV);
         EXPECT_TRUE(cameras.state(node).unplugged);
         c.close(); // unmapping and closing still work
         EXPECT_EQ(cameras.calls().back(), "close /dev/video0");
         Client again;
         // A new open finds no node and gets ENOENT, while the descriptor opened earlier reported
         // ENODEV.
         EXPECT_EQ(again.open(node), ENOENT);
         struct stat st {};
         EXPECT_EQ(stat(node, &st), -1);
     }},
    {"StallAfterFrames", "fault.stall_after = 2",
     [](Cameras &cameras) {
         // A blocking dequeue would hang once the stall begins; this way it returns EAGAIN.
         Client c(node, O_RDWR | O_NONBLOCK);
         ASSERT_EQ(c.start(MJPG, 640, 480), 0);
         // Non-blocking, so the frames are waited for by polling.
         int got = 0;
         v4l2_buffer b;
         // At 50 ms a try, 600 tries give up after about 30 seconds on a slow machine. Normally
         // the loop ends at the second frame.
         for (int tries = 0; tries < 600 && got < 2; ++tries) {
             const int e = c.dequeue(b);
             if (e == 0) {
                 ++got;
                 ASSERT_EQ(c.queue(b.index), 0);
             } else {
                 ASSERT_EQ(e, EAGAIN);
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
             }
         }
         ASSERT_EQ(got, 2);
         // Well past several frame intervals: nothing comes, and no error either.
         for (int i = 0; i < 5; ++i) {
             // Five waits of 50 ms make 250 ms, about seven frame intervals at 30 fps.
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             EXPECT_EQ(c.dequeue(b), EAGAIN);
         }
         EXPECT_EQ(cameras.state(node).frames, 2);
         EXPECT_TRUE(cameras.state(node).streaming);
     }},
};

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, ShowsUpAsDescribed) {
    // The clients are local to check, so they are closed before the cameras go away at the end of
    // the test.
    Cameras cameras(scenario(GetParam().lines));
    GetParam().check(cameras);
}

// Names each case after its table entry, as in Injected/Fault.ShowsUpAsDescribed/OpenFails,
// instead of by a number.
INSTANTIATE_TEST_SUITE_P(Injected, Fault, ::testing::ValuesIn(faultCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Spoilt frames among good ones, checked with an independent decoder.
struct Decoded {
    bool ok = false;
    // Unknown is -1 because 0 is a real value for both: 4:4:4 subsampling and the stamp of the
    // first frame.
    int width = 0, height = 0, subsampling = -1, stamp = -1;
};

// A header that cannot be read returns early with ok false. Otherwise the stamp is read even from
// a failed picture, so it means something only when ok is true.
Decoded decode(const unsigned char *bytes, size_t size) {
    Decoded d;
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    int cs = 0;
    if (tjDecompressHeader3(tj.get(), bytes, size, &d.width, &d.height, &d.subsampling, &cs) != 0)
        return d;
    std::vector<unsigned char> rgb(static_cast<size_t>(d.width) * d.height * 3);
    // libjpeg patches over damaged data and merely warns; TJFLAG_STOPONWARNING turns such a
    // warning into a failure. Pitch 0 means rows packed at width * 3 bytes, matching the size of
    // rgb.
    d.ok = tjDecompress2(tj.get(), bytes, size, rgb.data(), d.width, 0, d.height, TJPF_RGB,
                         TJFLAG_STOPONWARNING) == 0;
    d.stamp = vcamtest::frameNumber(rgb.data(), d.width, d.height);
    return d;
}

TEST(SpoiltFrames, ComeAsTheScenarioSays) {
    Cameras cameras = Cameras::fromFile("bad-frames");
    Client c(node);
    ASSERT_EQ(c.start(MJPG, 640, 480), 0);
    // The nth dequeue is taken to be frame n, which holds while no frame is skipped. The case
    // numbers below must match the bad-frames scenario.
    for (long n = 0; n <= 11; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        v4l2_buffer b;
        ASSERT_EQ(c.dequeue(b), 0);
        const unsigned char *bytes = c.mapping(b.index).bytes();
        vcamtest::Frame sent;
        // The simulator's own copy of frame n is compared byte for byte, so the checks below judge
        // what was really sent.
        ASSERT_TRUE(cameras.frame(node, n, sent));
        ASSERT_EQ(b.bytesused, sent.bytes.size());
        ASSERT_TRUE(std::equal(sent.bytes.begin(), sent.bytes.end(), bytes));
        const Decoded d = decode(bytes, b.bytesused);
        const bool endsWithEoi =
            b.bytesused >= 2 && bytes[b.bytesused - 2] == 0xFF && bytes[b.bytesused - 1] == 0xD9;
        switch (n) {
        case 2: // corrupt: the header is fine, the picture data is not
            EXPECT_EQ(d.width, 640);
            EXPECT_FALSE(d.ok);
            break;
        case 4: // truncated: no end of image, and the decoder runs out of data
            EXPECT_FALSE(endsWithEoi);
            EXPECT_FALSE(d.ok);
            break;
        case 6: // greyscale: one component, stamp still readable
            EXPECT_TRUE(d.ok);
            EXPECT_EQ(d.subsampling, TJSAMP_GRAY);
            EXPECT_EQ(d.stamp, n);
            break;
        case 8: // oversized: a valid frame longer than three bytes a pixel
            // 640 * 480 * 3 is 921,600 bytes, the size of the unpacked RGB picture. The frame
            // exceeds that yet must still fit the mapped buffer.
            EXPECT_GT(b.bytesused, 640u * 480u * 3u);
            EXPECT_LE(b.bytesused, b.length);
            EXPECT_TRUE(d.ok);
            EXPECT_EQ(d.stamp, n);
            break;
        case 10: // another size than negotiated
            EXPECT_TRUE(d.ok);
            EXPECT_EQ(d.width, 320);
            EXPECT_EQ(d.height, 240);
            EXPECT_EQ(sent.width, 320);
            EXPECT_EQ(d.stamp, n);
            break;
        default: // good frames: 4:2:2 at the negotiated size with their number
            EXPECT_TRUE(d.ok);
            EXPECT_TRUE(endsWithEoi);
            EXPECT_EQ(d.subsampling, TJSAMP_422);
            EXPECT_EQ(d.width, 640);
            EXPECT_EQ(d.height, 480);
            EXPECT_EQ(d.stamp, n);
        }
        // Requeued last, since bytes points into the mapping and the camera may refill the buffer
        // from here on.
        ASSERT_EQ(c.queue(b.index), 0);
    }
}

TEST(SpoiltFrames, RawFramesOfAnotherSizeAndTruncatedOnes) {
    Cameras cameras(scenario("fault.frame = 1 truncated\nfault.frame = 2 size 320x240"));
    Client c(node);
    ASSERT_EQ(c.start(YUYV, 640, 480), 0);
    // YUYV takes two bytes a pixel: 614,400 for a full frame, half of that for the truncated one,
    // 153,600 for 320x240, then full size again.
    const uint32_t sizes[] = {640 * 480 * 2, 640 * 480, 320 * 240 * 2, 640 * 480 * 2};
    for (long n = 0; n < 4; ++n) {
        v4l2_buffer b;
        ASSERT_EQ(c.dequeue(b), 0);
        EXPECT_EQ(b.bytesused, sizes[n]) << "frame " << n;
        ASSERT_EQ(c.queue(b.index), 0);
    }
}

TEST(SpoiltFrames, DamagedInTransferComeFlaggedAndTheFlagGoesWithTheFrame) {
    Cameras cameras(scenario("fault.frame = 1 error"));
    Client c(node);
    ASSERT_EQ(c.start(YUYV, 640, 480), 0);
    // Only frame 1 is flagged; the buffer it came in is clean again once requeued.
    const bool flagged[] = {false, true, false, false, false, false, false};
    for (long n = 0; n < 7; ++n) {
        v4l2_buffer b;
        ASSERT_EQ(c.dequeue(b), 0);
        EXPECT_EQ((b.flags & V4L2_BUF_FLAG_ERROR) != 0, flagged[n]) << "frame " << n;
        // The flagged frame is also cut to half its size, 307,200 bytes instead of 614,400.
        EXPECT_EQ(b.bytesused, flagged[n] ? 640u * 480 : 640u * 480 * 2) << "frame " << n;
        ASSERT_EQ(c.queue(b.index), 0);
    }
}

TEST(HuffmanTables, CanBeLeftOutAsUvcCamerasDo) {
    // Each pass has its own cameras and client, gone before the next pass starts on the same node.
    for (const bool tables : {true, false}) {
        Cameras cameras(scenario(tables ? "" : "jpeg.huffman = no"));
        Client c(node);
        ASSERT_EQ(c.start(MJPG, 640, 480), 0);
        v4l2_buffer b;
        ASSERT_EQ(c.dequeue(b), 0);
        const unsigned char *p = c.mapping(b.index).bytes();
        bool hasDht = false;
        // Looks for FF C4, the DHT marker. Compressed scan data cannot imitate it, because an FF
        // byte there is followed by a stuffed 00 or a restart marker. Writing i + 1 < bytesused
        // also copes with an empty frame.
        for (uint32_t i = 0; i + 1 < b.bytesused; ++i)
            if (p[i] == 0xFF && p[i + 1] == 0xC4)
                hasDht = true;
        EXPECT_EQ(hasDht, tables);
        const Decoded d = decode(p, b.bytesused);
        // Expected without tables too: the decoder then falls back on the standard ones.
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.stamp, 0);
    }
}

TEST(ExtraneousBytes, EveryFrameCarriesThemBeforeItsScanAndStillDecodes) {
    // 0 is the control: nothing is added, and the untouched frame must decode without a warning.
    for (const int count : {0, 1, 37}) {
        SCOPED_TRACE(std::to_string(count) + " bytes");
        Cameras cameras(scenario("jpeg.extraneous = " + std::to_string(count)));
        Client c(node);
        ASSERT_EQ(c.start(MJPG, 640, 480), 0);
        for (long n = 0; n < 3; ++n) {
            v4l2_buffer b;
            ASSERT_EQ(c.dequeue(b), 0);
            const unsigned char *p = c.mapping(b.index).bytes();
            // Zeros right before the first SOS marker, and a marker right before them.
            uint32_t sos = 0;
            while (sos + 1 < b.bytesused && !(p[sos] == 0xFF && p[sos + 1] == 0xDA))
                ++sos;
            ASSERT_LT(sos + 1, b.bytesused);
            // Keeps sos - count from reaching back before the start of the frame.
            ASSERT_GE(sos, uint32_t(count) + 4);
            EXPECT_TRUE(
                std::all_of(p + sos - count, p + sos, [](unsigned char x) { return x == 0; }));
            // The library warns about them, and without them the frame is a clean JPEG of the
            // scene: they are all that was added.
            EXPECT_EQ(decode(p, b.bytesused).ok, count == 0);
            // Joins what lies before the zeros to what starts at SOS; with 37 extra bytes the copy
            // is 37 shorter than the frame.
            std::vector<unsigned char> clean(p, p + sos - count);
            clean.insert(clean.end(), p + sos, p + b.bytesused);
            const Decoded d = decode(clean.data(), clean.size());
            EXPECT_TRUE(d.ok);
            EXPECT_EQ(d.width, 640);
            EXPECT_GE(d.stamp, 0);
            ASSERT_EQ(c.queue(b.index), 0);
        }
    }
}

} // namespace
