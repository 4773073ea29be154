// The virtual camera as a V4L2 client sees it: the whole capture cycle, format
// negotiation, the errors the kernel's V4L2 core gives, and the metadata node.
#include "v4l2client.h"
#include "vcamtest.h"

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <turbojpeg.h>

using v4l2test::Client;
using v4l2test::xioctl;
using vcamtest::Cameras;
using vcamtest::fourcc;

namespace {

const uint32_t MJPG = V4L2_PIX_FMT_MJPEG, YUYV = V4L2_PIX_FMT_YUYV;

// Comparing from position 0 over the prefix's length is valid for short and even empty lines:
// compare clamps to what the line has, and a line shorter than the prefix simply doesn't match.
size_t countOf(const std::vector<std::string> &lines, const std::string &prefix) {
    size_t n = 0;
    for (const auto &l : lines)
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Position of the first line starting with prefix, or lines.size().
size_t firstOf(const std::vector<std::string> &lines, const std::string &prefix, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].compare(0, prefix.size(), prefix) == 0)
            return i;
    return lines.size();
}

// The stamped number read from a frame's bytes as the client received them.
int stampOf(uint32_t format, const unsigned char *bytes, size_t size, int width, int height) {
    // In YUYV the luma lies plainly in the bytes, so the stamp is read there directly. The other
    // formats are decoded to RGB first, and their size then comes from the decoded picture, not
    // from width and height.
    if (format == YUYV)
        return vcamtest::frameNumberYuyv(bytes, width, height);
    vcamtest::Frame f;
    f.fourcc = format;
    f.bytes.assign(bytes, bytes + size);
    std::vector<unsigned char> rgb;
    int w = 0, h = 0;
    // A failed decode gives -2, which can't equal a frame number counted from 0, so the caller's
    // comparison fails instead of passing by chance.
    if (!vcamtest::decodeFrame(f, rgb, w, h))
        return -2;
    return vcamtest::frameNumber(rgb.data(), w, h);
}

// One run of the capture cycle. The size must be one the scenario offers for the format it answers
// with, since the test expects width and height back unchanged; only the format may differ, as
// when yuyv-only is asked for MJPG.
struct CycleCase {
    const char *scenario;
    uint32_t asked;
    int width, height;
    uint32_t got; // the format the driver answers with
};

// The fixture holds no state. The test body attaches the scenario of its own parameter, so runs
// share neither a camera nor a call log.
class Cycle : public ::testing::TestWithParam<CycleCase> {};

// Goes through the cycle in the order a client needs: capabilities, input, format, buffers,
// mappings, queueing, streaming, then the same backwards. The picture is checked twice, byte for
// byte against what the camera says it sent and by the number stamped in it. The call log is read
// last, when closing has been logged too.
TEST_P(Cycle, FramesArriveThroughTheClientsOwnMapping) {
    const CycleCase c = GetParam();
    Cameras cameras = Cameras::fromFile(c.scenario);
    const std::string node = cameras.nodes().at(0);
    Client client;
    ASSERT_EQ(client.open(node), 0);

    v4l2_capability cap{};
    ASSERT_EQ(xioctl(client.fd(), VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_TRUE(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_TRUE(cap.device_caps & V4L2_CAP_STREAMING);
    int input = 0;
    ASSERT_EQ(xioctl(client.fd(), VIDIOC_S_INPUT, &input), 0);

    v4l2_format f;
    // Trying leaves the driver's answer in f, and that answer, not the original request, goes to
    // S_FMT below. For yuyv-only asked for MJPG at 640x480, S_FMT is therefore given YUYV at
    // 640x480.
    ASSERT_EQ(client.setFormat(c.asked, c.width, c.height, f, VIDIOC_TRY_FMT), 0);
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(client.fd(), VIDIOC_S_FMT, &f), 0);
    ASSERT_EQ(client.getFormat(f), 0);
    EXPECT_EQ(f.fmt.pix.pixelformat, c.got);
    EXPECT_EQ(f.fmt.pix.width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(f.fmt.pix.height, static_cast<uint32_t>(c.height));

    uint32_t granted = 0;
    ASSERT_EQ(client.request(5, granted), 0);
    ASSERT_EQ(granted, 5u);
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < granted; ++i) {
        v4l2_buffer b{};
        ASSERT_EQ(client.query(i, b), 0);
        // The offset is passed to mmap, which accepts only multiples of the page size.
        EXPECT_EQ(b.m.offset % static_cast<uint32_t>(sysconf(_SC_PAGESIZE)), 0u);
        // The length may exceed sizeimage, as a buffer can be rounded up, but a smaller one could
        // not hold the largest frame of the format.
        EXPECT_GE(b.length, f.fmt.pix.sizeimage);
        EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_QUEUED);
        offsets.push_back(b.m.offset);
    }
    // unique only finds neighbours that are equal, hence the sort. It returns the end when nothing
    // was dropped, so no two buffers share an offset; if two did, mapping one by its offset could
    // give the other's memory.
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(std::unique(offsets.begin(), offsets.end()), offsets.end());
    ASSERT_EQ(client.mapAll(granted), 0);
    for (uint32_t i = 0; i < granted; ++i)
        ASSERT_EQ(client.queue(i), 0);
    ASSERT_EQ(client.streamOn(), 0);
    EXPECT_TRUE(cameras.state(node).streaming);

    // Starts below 0 so that the first frame may carry sequence 0.
    long lastSequence = -1;
    // Eight frames through five buffers, so some buffers must be filled a second time. That works
    // only because each one is queued again at the end of the loop.
    for (long n = 0; n < 8; ++n) {
        v4l2_buffer b;
        ASSERT_EQ(client.dequeue(b), 0) << "frame " << n;
        ASSERT_LT(b.index, granted);
        // Dequeuing clears DONE, as the kernel does.
        EXPECT_EQ(b.flags & (V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_ERROR), 0u);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_MAPPED);
        EXPECT_EQ(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK, V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        // Frames dropped for want of a buffer (a slow machine) would skip numbers.
        EXPECT_GT(static_cast<long>(b.sequence), lastSequence);
        lastSequence = b.sequence;
        vcamtest::Frame sent;
        // n counts frames as the camera sent them, while b.sequence also counts dropped ones. The
        // frame is therefore looked up by n, and the stamp below is compared with n, not with the
        // sequence.
        ASSERT_TRUE(cameras.frame(node, n, sent));
        ASSERT_EQ(b.bytesused, sent.bytes.size());
        // The bytes are read through the client's own mapping and compared with the camera's
        // record, which shows that the frame really reached the memory the client mapped.
        const unsigned char *mine = client.mapping(b.index).bytes();
        EXPECT_TRUE(std::equal(sent.bytes.begin(), sent.bytes.end(), mine)) << "frame " << n;
        // YUYV takes two bytes a pixel, so 640x480 must give exactly 614400 bytes. MJPEG frames
        // vary in size and have no such fixed figure.
        if (c.got == YUYV)
            EXPECT_EQ(b.bytesused, static_cast<uint32_t>(c.width * c.height * 2));
        EXPECT_EQ(stampOf(c.got, mine, b.bytesused, c.width, c.height), n);
        // Queued only after the bytes have been compared and the stamp read: once the buffer is
        // back in the queue, the camera may overwrite it with a later frame.
        ASSERT_EQ(client.queue(b.index), 0);
    }

    ASSERT_EQ(client.streamOff(), 0);
    EXPECT_FALSE(cameras.state(node).streaming);
    client.close();
    EXPECT_EQ(cameras.state(node).openHandles, 0);

    // The log tells the order: the stream goes off before the buffers are unmapped, and
    // the descriptor is closed last.
    const auto calls = cameras.calls();
    // Fatal if empty, because front() and back() on an empty vector are undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "open " + node + " O_RDWR");
    EXPECT_EQ(calls.back(), "close " + node);
    EXPECT_EQ(countOf(calls, "mmap " + node), granted);
    EXPECT_EQ(countOf(calls, "munmap " + node), granted);
    // The "index=" part matters: a successful dequeue is logged with its index, a failed one with
    // "-> " and the error name, so this counts the eight delivered frames.
    EXPECT_EQ(countOf(calls, "ioctl " + node + " VIDIOC_DQBUF index="), 8u);
    // firstOf gives a position in the log, so comparing two positions compares the times of the
    // calls. STREAMON must come before off, and off before the first munmap.
    const size_t off = firstOf(calls, "ioctl " + node + " VIDIOC_STREAMOFF");
    EXPECT_LT(off, firstOf(calls, "munmap "));
    EXPECT_LT(firstOf(calls, "ioctl " + node + " VIDIOC_STREAMON"), off);
    // Requests are logged as asked: the format tried, then what trying gave.
    const std::string size = " " + std::to_string(c.width) + "x" + std::to_string(c.height);
    const size_t tried = firstOf(calls, "ioctl " + node + " VIDIOC_TRY_FMT");
    ASSERT_LT(tried, calls.size());
    // For yuyv-only asked for MJPG at 640x480, the log must read "VIDIOC_TRY_FMT MJPG 640x480" and
    // right after it "VIDIOC_S_FMT YUYV 640x480".
    EXPECT_EQ(calls[tried],
              "ioctl " + node + " VIDIOC_TRY_FMT " + vcamtest::fourccText(c.asked) + size);
    EXPECT_EQ(calls[tried + 1],
              "ioctl " + node + " VIDIOC_S_FMT " + vcamtest::fourccText(c.got) + size);
}

INSTANTIATE_TEST_SUITE_P(Formats, Cycle,
                         ::testing::Values(CycleCase{"mjpeg-only", MJPG, 1280, 960, MJPG},
                                           CycleCase{"yuyv-only", MJPG, 640, 480, YUYV},
                                           CycleCase{"yuyv-only", YUYV, 320, 240, YUYV},
                                           CycleCase{"both", MJPG, 1600, 1200, MJPG},
                                           CycleCase{"demo", MJPG, 2592, 1944, MJPG}),
                         [](const auto &info) {
                             // Builds the name shown for each run, for example
                             // mjpeg_only_MJPG_1280. Names must be unique within the suite: the
                             // two yuyv-only cases differ by the format asked and the width, and a
                             // new case must differ in one of the three parts.
                             std::string s = std::string(info.param.scenario) + "_" +
                                             vcamtest::fourccText(info.param.asked) + "_" +
                                             std::to_string(info.param.width);
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so the hyphen in names like mjpeg-only has to go.
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });

// A request and the answer expected for it. Unlike CycleCase, the size may change as well as the
// format.
struct NegotiationCase {
    const char *scenario;
    uint32_t asked;
    int width, height;
    uint32_t got;
    int gotWidth, gotHeight;
};

TEST(Negotiation, UnsupportedRequestsAreAdjustedNotRefused) {
    // The format is settled first, then the size within that format: "both" gives 1600x1200 as
    // MJPG, yet a YUYV request for it drops to 640x480. Stepwise YUYV starts at 160x120 with steps
    // of 16x8: 1000 lies 52.5 steps up and 700 lies 72.5, and both round up, to 160+53*16=1008 and
    // 120+73*8=704. Width and height are clamped separately, so 5000x100 becomes 2592x240.
    const NegotiationCase cases[] = {
        {"mjpeg-only", MJPG, 2592, 1944, MJPG, 2592, 1944},
        {"mjpeg-only", MJPG, 1300, 970, MJPG, 1280, 960},
        {"mjpeg-only", MJPG, 100, 80, MJPG, 320, 240},
        {"mjpeg-only", MJPG, 4000, 3000, MJPG, 2592, 1944},
        {"mjpeg-only", YUYV, 640, 480, MJPG, 640, 480},
        {"yuyv-only", MJPG, 1280, 960, YUYV, 1280, 960},
        {"yuyv-only", fourcc('H', '2', '6', '4'), 300, 200, YUYV, 320, 240},
        {"both", MJPG, 640, 480, MJPG, 640, 480},
        {"both", YUYV, 1600, 1200, YUYV, 640, 480},
        {"both", fourcc('N', 'V', '1', '2'), 320, 240, YUYV, 320, 240},
        {"stepwise", YUYV, 1000, 700, YUYV, 1008, 704},
        {"stepwise", YUYV, 10, 10, YUYV, 160, 120},
        {"stepwise", MJPG, 5000, 100, MJPG, 2592, 240},
        {"stepwise", MJPG, 1001, 777, MJPG, 1001, 777},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " " + vcamtest::fourccText(c.asked) + " " +
                     std::to_string(c.width) + "x" + std::to_string(c.height));
        // Attached anew for each case, so that the format one case sets can't become the "before"
        // of the next.
        Cameras cameras = Cameras::fromFile(c.scenario);
        Client client(cameras.nodes().at(0));
        v4l2_format before, tried, set, got;
        ASSERT_EQ(client.getFormat(before), 0);
        ASSERT_EQ(client.setFormat(c.asked, c.width, c.height, tried, VIDIOC_TRY_FMT), 0);
        EXPECT_EQ(tried.fmt.pix.pixelformat, c.got);
        EXPECT_EQ(tried.fmt.pix.width, static_cast<uint32_t>(c.gotWidth));
        EXPECT_EQ(tried.fmt.pix.height, static_cast<uint32_t>(c.gotHeight));
        // Trying changes nothing; setting does, to what trying said.
        ASSERT_EQ(client.getFormat(got), 0);
        // Comparing the whole pix struct also covers stride, image size and colour fields, so
        // TRY_FMT may not disturb those either.
        EXPECT_EQ(std::memcmp(&got.fmt.pix, &before.fmt.pix, sizeof got.fmt.pix), 0);
        ASSERT_EQ(client.setFormat(c.asked, c.width, c.height, set), 0);
        // Set starts again from the original request, not from the tried answer, so TRY_FMT and
        // S_FMT must come to the same adjustment independently.
        EXPECT_EQ(std::memcmp(&set.fmt.pix, &tried.fmt.pix, sizeof set.fmt.pix), 0);
        ASSERT_EQ(client.getFormat(got), 0);
        EXPECT_EQ(std::memcmp(&got.fmt.pix, &set.fmt.pix, sizeof got.fmt.pix), 0);
        // The camera's own view is checked beside G_FMT, so that a format merely echoed to the
        // client would not pass.
        const auto st = cameras.state(cameras.nodes().at(0));
        EXPECT_EQ(st.fourcc, c.got);
        EXPECT_EQ(st.width, c.gotWidth);
        EXPECT_EQ(st.height, c.gotHeight);
    }
}

// Counts the index up until the driver refuses it. A format the node doesn't offer is refused at
// index 0 and gives an empty list, which callers use as a check.
std::vector<std::string> listSizes(int fd, uint32_t format) {
    std::vector<std::string> out;
    for (uint32_t i = 0;; ++i) {
        v4l2_frmsizeenum s{};
        s.index = i;
        s.pixel_format = format;
        // Any error ends the list, but only EINVAL is the proper end, so another one is reported
        // as a failure. The check is an EXPECT because ASSERT can't be used in a function that
        // returns a value.
        if (ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s) != 0) {
            EXPECT_EQ(errno, EINVAL);
            break;
        }
        // A discrete size becomes "640x480"; a range becomes its kind, minimum, maximum and step,
        // as in "stepwise 160x120-1920x1080/16x8", so one string comparison covers every field.
        if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE)
            out.push_back(std::to_string(s.discrete.width) + "x" +
                          std::to_string(s.discrete.height));
        else
            out.push_back(
                std::string(s.type == V4L2_FRMSIZE_TYPE_STEPWISE ? "stepwise " : "continuous ") +
                std::to_string(s.stepwise.min_width) + "x" + std::to_string(s.stepwise.min_height) +
                "-" + std::to_string(s.stepwise.max_width) + "x" +
                std::to_string(s.stepwise.max_height) + "/" +
                std::to_string(s.stepwise.step_width) + "x" +
                std::to_string(s.stepwise.step_height));
    }
    return out;
}

// Works like listSizes. The type selects whose formats are listed: the metadata node gives none
// for video capture and its own for metadata capture.
std::vector<std::string> listFormats(int fd, uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE) {
    std::vector<std::string> out;
    for (uint32_t i = 0;; ++i) {
        v4l2_fmtdesc d{};
        d.index = i;
        d.type = type;
        if (ioctl(fd, VIDIOC_ENUM_FMT, &d) != 0) {
            EXPECT_EQ(errno, EINVAL);
            break;
        }
        out.push_back(vcamtest::fourccText(d.pixelformat));
    }
    return out;
}

// The lists are compared in order and in full: 640x480 is expected twice, and the larger 2592x1944
// between the two, so sorting the sizes or removing duplicates in the camera would fail here.
TEST(Enumeration, FormatsAndSizesComeInDriverOrderWithDuplicates) {
    using L = std::vector<std::string>;
    {
        Cameras cameras = Cameras::fromFile("mjpeg-only");
        Client client(cameras.nodes().at(0));
        EXPECT_EQ(listFormats(client.fd()), L{"MJPG"});
        EXPECT_EQ(listSizes(client.fd(), MJPG),
                  (L{"1280x960", "640x480", "2592x1944", "640x480", "320x240"}));
        EXPECT_EQ(listSizes(client.fd(), YUYV), L{});
        v4l2_frmivalenum iv{};
        iv.pixel_format = MJPG;
        iv.width = 2592;
        iv.height = 1944;
        ASSERT_EQ(xioctl(client.fd(), VIDIOC_ENUM_FRAMEINTERVALS, &iv), 0);
        EXPECT_EQ(iv.type, static_cast<uint32_t>(V4L2_FRMIVAL_TYPE_DISCRETE));
        EXPECT_EQ(iv.discrete.numerator, 1u);
        EXPECT_EQ(iv.discrete.denominator, 30u);
        // Only the width changes, so 1000x1944 is asked: a size that isn't listed has no intervals
        // and is refused rather than adjusted, unlike in format negotiation.
        iv.width = 1000;
        EXPECT_EQ(xioctl(client.fd(), VIDIOC_ENUM_FRAMEINTERVALS, &iv), EINVAL);
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(xioctl(client.fd(), VIDIOC_G_PARM, &parm), 0);
        EXPECT_EQ(parm.parm.capture.timeperframe.numerator, 1u);
        EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 30u);
    }
    {
        Cameras cameras = Cameras::fromFile("stepwise");
        Client client(cameras.nodes().at(0));
        EXPECT_EQ(listFormats(client.fd()), (L{"NV12", "YUYV", "MJPG"}));
        EXPECT_EQ(listSizes(client.fd(), fourcc('N', 'V', '1', '2')), (L{"320x240", "640x480"}));
        EXPECT_EQ(listSizes(client.fd(), YUYV), L{"stepwise 160x120-1920x1080/16x8"});
        EXPECT_EQ(listSizes(client.fd(), MJPG), L{"continuous 320x240-2592x1944/1x1"});
    }
}

// One long sequence on a single camera, where later steps rest on earlier ones: the buffers
// requested here give the EBUSY answers, their offsets serve the mapping checks, and they must be
// freed before the format can be set at the end.
TEST(Errors, AsTheKernelsV4l2CoreGivesThem) {
    Cameras cameras = Cameras::fromFile("mjpeg-only");
    const std::string node = cameras.nodes().at(0);
    Client client(node), other(node);
    ASSERT_GE(client.fd(), 0);
    ASSERT_GE(other.fd(), 0);
    const int fd = client.fd();

    // Unknown requests, and one that arrives sign-extended to 64 bits.
    int dummy = 0;
    EXPECT_EQ(xioctl(fd, _IOWR('V', 250, int), &dummy), ENOTTY);
    EXPECT_EQ(xioctl(fd, VIDIOC_G_STD, &dummy), ENOTTY);
    v4l2_capability cap{};
    // QUERYCAP's number has its top bit set, so as an int it is negative, and widening it to long
    // fills the upper 32 bits with ones. A program that keeps requests in an int passes exactly
    // this value, and the low 32 bits must be enough to recognise it.
    const unsigned long extended =
        static_cast<unsigned long>(static_cast<long>(static_cast<int>(VIDIOC_QUERYCAP)));
    // Makes sure that the widened value really differs; otherwise the call below would merely
    // repeat an ordinary QUERYCAP.
    ASSERT_NE(extended, static_cast<unsigned long>(VIDIOC_QUERYCAP));
    EXPECT_EQ(xioctl(fd, extended, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(cap.card), "Document Camera: MJ-1");

    // Inputs: only input 0.
    int input = 1;
    EXPECT_EQ(xioctl(fd, VIDIOC_S_INPUT, &input), EINVAL);
    v4l2_input in{};
    ASSERT_EQ(xioctl(fd, VIDIOC_ENUMINPUT, &in), 0);
    EXPECT_EQ(in.type, static_cast<uint32_t>(V4L2_INPUT_TYPE_CAMERA));
    in.index = 1;
    EXPECT_EQ(xioctl(fd, VIDIOC_ENUMINPUT, &in), EINVAL);

    // Streaming calls out of order.
    v4l2_buffer b;
    EXPECT_EQ(client.streamOn(), EINVAL); // no buffers
    uint32_t granted = 0;
    // User-pointer memory is refused, and since no buffers come of it, the request below still
    // starts from an empty queue.
    EXPECT_EQ(client.request(4, granted, V4L2_MEMORY_USERPTR), EINVAL);
    ASSERT_EQ(client.request(4, granted), 0);
    EXPECT_EQ(granted, 4u);
    EXPECT_EQ(client.dequeue(b), EINVAL); // not streaming
    // Four buffers have the indexes 0 to 3, so 4 is the first one out of range.
    EXPECT_EQ(client.queue(4), EINVAL);
    ASSERT_EQ(client.queue(0), 0);
    EXPECT_EQ(client.queue(0), EINVAL); // already queued
    v4l2_format f;
    EXPECT_EQ(client.setFormat(MJPG, 640, 480, f), EBUSY); // buffers allocated
    // Buffer 1 exists and isn't queued, so EBUSY can only come from the ownership that client took
    // with its REQBUFS.
    EXPECT_EQ(other.queue(1), EBUSY);                      // another handle owns the queue
    EXPECT_EQ(other.request(2, granted), EBUSY);
    v4l2_buffer qb{};
    // Querying is open to handles that don't own the queue, and it shows the shared state: buffer
    // 0, queued through client, is seen as queued here.
    EXPECT_EQ(other.query(0, qb), 0);
    EXPECT_TRUE(qb.flags & V4L2_BUF_FLAG_QUEUED);

    // Mapping needs a buffer's offset and a shared mapping.
    ASSERT_EQ(client.query(1, qb), 0);
    // Still page-aligned, but not where a buffer starts. Offsets name buffers and must match
    // exactly; pointing into the middle of one is refused.
    EXPECT_EQ(mmap(nullptr, qb.length, PROT_READ, MAP_SHARED, fd, qb.m.offset + 4096), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mmap(nullptr, qb.length, PROT_READ, MAP_PRIVATE, fd, qb.m.offset), MAP_FAILED);

    // Freeing, while a buffer is still mapped: the mapping stays valid (orphaned) and is
    // none of the next buffers'.
    const size_t keptLength = qb.length;
    void *kept = mmap(nullptr, keptLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, qb.m.offset);
    ASSERT_NE(kept, MAP_FAILED);
    ASSERT_EQ(client.request(0, granted), 0);
    EXPECT_EQ(granted, 0u);
    EXPECT_EQ(cameras.state(node).buffers, 0);
    EXPECT_EQ(client.query(0, qb), EINVAL);
    // Writes to the memory after its buffer was freed. If freeing had taken the memory away, this
    // line would crash the test.
    static_cast<char *>(kept)[0] = 1;
    ASSERT_EQ(client.request(4, granted), 0);
    ASSERT_EQ(munmap(kept, keptLength), 0);
    // Buffer 1 is now a new buffer with the old one's index. Neither the orphaned mapping nor its
    // munmap may count for it, so it must report itself unmapped until mapAll below.
    ASSERT_EQ(client.query(1, qb), 0);
    EXPECT_FALSE(qb.flags & V4L2_BUF_FLAG_MAPPED);
    ASSERT_EQ(client.mapAll(2), 0);
    ASSERT_EQ(client.query(1, qb), 0);
    EXPECT_TRUE(qb.flags & V4L2_BUF_FLAG_MAPPED);
    client.unmapAll();
    ASSERT_EQ(client.query(1, qb), 0);
    EXPECT_FALSE(qb.flags & V4L2_BUF_FLAG_MAPPED);
    // With the buffers gone, the same format request that gave EBUSY above must succeed.
    ASSERT_EQ(client.request(0, granted), 0);
    EXPECT_EQ(client.setFormat(MJPG, 640, 480, f), 0);

    // The node is a V4L2 character device to stat and fstat.
    struct stat st {};
    ASSERT_EQ(stat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // 81 is the major number Linux gives video devices; minor 0 belongs to /dev/video0.
    EXPECT_EQ(major(st.st_rdev), 81u);
    EXPECT_EQ(minor(st.st_rdev), 0u);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(stat("/dev/video9", &st), -1); // not in the scenario
}

// Sets the two nodes of one camera side by side. Each has its own device_caps, while capabilities
// and bus_info are shared, which is how a client can tell that they belong together.
TEST(MetadataNode, DescribesMetadataAndStreamsNoVideo) {
    Cameras cameras = Cameras::fromFile("demo");
    ASSERT_EQ(cameras.nodes(), (std::vector<std::string>{"/dev/video0", "/dev/video1"}));
    Client video("/dev/video0"), meta("/dev/video1");
    v4l2_capability vc{}, mc{};
    ASSERT_EQ(xioctl(video.fd(), VIDIOC_QUERYCAP, &vc), 0);
    ASSERT_EQ(xioctl(meta.fd(), VIDIOC_QUERYCAP, &mc), 0);
    // Masked to the two capture bits and compared for equality, so the metadata node must have its
    // own bit and must also lack the video one.
    EXPECT_EQ(mc.device_caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE),
              V4L2_CAP_META_CAPTURE);
    EXPECT_EQ(vc.device_caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE),
              V4L2_CAP_VIDEO_CAPTURE);
    // Both report the capabilities of the whole camera.
    EXPECT_EQ(vc.capabilities, mc.capabilities);
    // This bit tells clients that device_caps is filled in. Without it they would judge the node
    // by capabilities, which here describe the whole camera.
    EXPECT_TRUE(mc.capabilities & V4L2_CAP_DEVICE_CAPS);
    EXPECT_STREQ(reinterpret_cast<const char *>(mc.bus_info),
                 reinterpret_cast<const char *>(vc.bus_info));

    EXPECT_EQ(listFormats(meta.fd()), std::vector<std::string>{});
    EXPECT_EQ(listFormats(meta.fd(), V4L2_BUF_TYPE_META_CAPTURE), std::vector<std::string>{"UVCH"});
    v4l2_format f;
    // Setting a format and requesting buffers exist on this node, but not for the video type,
    // hence EINVAL. Listing frame sizes, below, isn't offered on it at all, hence ENOTTY.
    EXPECT_EQ(meta.setFormat(MJPG, 640, 480, f), EINVAL);
    uint32_t granted = 0;
    EXPECT_EQ(meta.request(5, granted), EINVAL);
    v4l2_frmsizeenum s{};
    s.pixel_format = MJPG;
    EXPECT_EQ(xioctl(meta.fd(), VIDIOC_ENUM_FRAMESIZES, &s), ENOTTY);
}

TEST(Pacing, DequeueWaitsForTheFrameInterval) {
    Cameras cameras(R"(
[video0]
usb = 1778:0210
fps = 10
format = MJPG 320x240
)");
    Client client("/dev/video0");
    ASSERT_EQ(client.start(MJPG, 320, 240), 0);
    // Taken once streaming is already on. At ten frames a second, with the first frame due one
    // interval after the start, the eighth is due at 800 ms, which leaves 50 ms for what passed
    // before this line. A first frame delivered at once would bring the eighth at 700 ms and fail
    // the bound of 750.
    const auto t0 = std::chrono::steady_clock::now();
    double last = -1;
    for (int n = 0; n < 8; ++n) {
        v4l2_buffer b;
        ASSERT_EQ(client.dequeue(b), 0);
        const double ts = b.timestamp.tv_sec + b.timestamp.tv_usec / 1e6;
        EXPECT_GT(ts, last);
        last = ts;
        // Given back each time, since the eight frames need buffers to be filled again.
        ASSERT_EQ(client.queue(b.index), 0);
    }
    // Eight frames at ten a second cannot come sooner than the eighth is due. (Only a lower
    // bound: a loaded machine may well be slower.)
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(750));
}

// At one frame a second the first frame is far off when the dequeue follows the start, so there is
// nothing to take yet. A blocking handle would wait here; this one was opened with O_NONBLOCK and
// must return at once.
TEST(Pacing, NonBlockingDequeueSaysEagainUntilAFrameIsDue) {
    Cameras cameras(R"(
[video0]
usb = 1778:0210
fps = 1
format = YUYV 160x120
)");
    Client client("/dev/video0", O_RDWR | O_NONBLOCK);
    ASSERT_EQ(client.start(YUYV, 160, 120), 0);
    v4l2_buffer b;
    EXPECT_EQ(client.dequeue(b), EAGAIN);
    EXPECT_EQ(cameras.calls().back(), "ioctl /dev/video0 VIDIOC_DQBUF -> EAGAIN");
}

// A dequeue blocked in one thread, the stream turned off from another.
TEST(StreamOff, WakesABlockedDequeue) {
    const char *const scenarios[] = {
        // Stalled from the start: nothing would ever end the wait but the stream going off.
        "[video0]\nusb = 1778:0210\nformat = MJPG 320x240\nfault.stall_after = 0\n",
        // No buffer queued: the same, as the kernel does.
        "[video0]\nusb = 1778:0210\nformat = MJPG 320x240\n",
    };
    // Takes both ways a dequeue can wait without end: with buffers queued but a stalled camera,
    // and with a working camera but no buffer to fill.
    for (const bool queueBuffers : {true, false}) {
        Cameras cameras(scenarios[queueBuffers ? 0 : 1]);
        Client client("/dev/video0");
        v4l2_format f;
        uint32_t granted = 0;
        // The steps are made singly instead of through start(), because the second case must
        // stream with nothing queued.
        ASSERT_EQ(client.setFormat(MJPG, 320, 240, f), 0);
        ASSERT_EQ(client.request(3, granted), 0);
        ASSERT_EQ(client.mapAll(granted), 0);
        if (queueBuffers)
            for (uint32_t i = 0; i < granted; ++i)
                ASSERT_EQ(client.queue(i), 0);
        ASSERT_EQ(client.streamOn(), 0);
        // launch::async forces a real thread; a deferred call would run only at get(), after the
        // stream is off. The future is declared after client and so destroyed before it, and its
        // destructor waits for the thread, so the dequeue can't outlive the client it refers to.
        auto blocked = std::async(std::launch::async, [&client] {
            v4l2_buffer b;
            return client.dequeue(b);
        });
        // Give the dequeue time to start waiting; if it has not yet, it finds the stream
        // off and fails the same way.
        EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        ASSERT_EQ(client.streamOff(), 0);
        ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(blocked.get(), EINVAL);
        const auto calls = cameras.calls();
        // The failed dequeue must be logged after STREAMOFF. The other way round, it would have
        // ended by itself instead of being woken.
        EXPECT_LT(firstOf(calls, "ioctl /dev/video0 VIDIOC_STREAMOFF"),
                  firstOf(calls, "ioctl /dev/video0 VIDIOC_DQBUF -> EINVAL"));
    }
}

TEST(Attach, NodesOfADetachedScenarioAreGone) {
    // Held by pointer so that the scenario can be detached in the middle of the test, while client
    // still has its descriptor open and is streaming.
    auto first = std::make_unique<Cameras>(vcamtest::scenarioText("mjpeg-only"));
    Client client("/dev/video0");
    ASSERT_EQ(client.start(MJPG, 640, 480), 0);
    first.reset();
    v4l2_capability cap{};
    // ENODEV, not EBADF: the descriptor stays a valid handle to a device that is gone, as after
    // unplugging a real camera.
    EXPECT_EQ(xioctl(client.fd(), VIDIOC_QUERYCAP, &cap), ENODEV);
    v4l2_buffer b;
    EXPECT_EQ(client.dequeue(b), ENODEV);

    // Uses the same path again. The handle opened under the first scenario must not pass over to
    // the new camera of that name.
    Cameras second = Cameras::fromFile("yuyv-only");
    Client again("/dev/video0");
    ASSERT_EQ(xioctl(again.fd(), VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(cap.card), "YUYV Camera");
    EXPECT_EQ(xioctl(client.fd(), VIDIOC_QUERYCAP, &cap), ENODEV); // the old one stays gone
    // The new scenario's log begins with its own open, so nothing done under the first one has
    // leaked into it.
    EXPECT_EQ(second.calls().front(), "open /dev/video0 O_RDWR");
}

} // namespace

namespace {

// Every entry point of the open and stat families reaches the node, as a program built
// with large-file or fortified calls would use them.
TEST(Interposition, EveryOpenAndStatEntryPointSeesTheNode) {
    Cameras cameras = Cameras::fromFile("mjpeg-only");
    const char *node = "/dev/video0";
    using Open2 = int (*)(const char *, int);
    using OpenAt2 = int (*)(int, const char *, int);
    // The "_2" forms are what fortified headers call when no mode is given; they aren't meant to
    // be named in source, so they are looked up. RTLD_DEFAULT searches in the program's normal
    // symbol order and so finds the definition that a real call would reach.
    const auto open2 = reinterpret_cast<Open2>(dlsym(RTLD_DEFAULT, "__open_2"));
    const auto open64_2 = reinterpret_cast<Open2>(dlsym(RTLD_DEFAULT, "__open64_2"));
    const auto openat2 = reinterpret_cast<OpenAt2>(dlsym(RTLD_DEFAULT, "__openat_2"));
    const auto openat64_2 = reinterpret_cast<OpenAt2>(dlsym(RTLD_DEFAULT, "__openat64_2"));
    // Checked before the table is used, since calling a null function pointer would crash instead
    // of naming a failed test.
    ASSERT_TRUE(open2 && open64_2 && openat2 && openat64_2);
    // Pairs each entry point with a name for the failure message. The lambdas refer to the locals
    // above and are run only inside this test.
    const struct {
        const char *name;
        std::function<int()> open;
    } opens[] = {
        {"open", [&] { return open(node, O_RDWR); }},
        {"open64", [&] { return open64(node, O_RDWR); }},
        {"openat", [&] { return openat(AT_FDCWD, node, O_RDWR); }},
        {"openat64", [&] { return openat64(AT_FDCWD, node, O_RDWR); }},
        {"__open_2", [&] { return open2(node, O_RDWR); }},
        {"__open64_2", [&] { return open64_2(node, O_RDWR); }},
        {"__openat_2", [&] { return openat2(AT_FDCWD, node, O_RDWR); }},
        {"__openat64_2", [&] { return openat64_2(AT_FDCWD, node, O_RDWR); }},
    };
    for (const auto &o : opens) {
        const int fd = o.open();
        ASSERT_GE(fd, 0) << o.name;
        // A descriptor alone proves little; answering QUERYCAP shows that it belongs to the
        // camera.
        v4l2_capability cap{};
        EXPECT_EQ(xioctl(fd, VIDIOC_QUERYCAP, &cap), 0) << o.name;
        EXPECT_EQ(close(fd), 0);
    }
    // One log line per entry point. A call that went through two of the replaced functions in turn
    // and was logged by both would make the count too high.
    EXPECT_EQ(cameras.calls("open ").size(), std::size(opens));
    EXPECT_EQ(cameras.calls("close ").size(), std::size(opens));

    const dev_t rdev = makedev(81, 0);
    // Three separate structs, because stat, stat64 and statx each fill a layout of their own.
    struct stat st {};
    struct stat64 st64 {};
    struct statx stx {};
    ASSERT_EQ(stat(node, &st), 0);
    EXPECT_EQ(st.st_rdev, rdev);
    ASSERT_EQ(lstat(node, &st), 0);
    EXPECT_EQ(st.st_rdev, rdev);
    ASSERT_EQ(stat64(node, &st64), 0);
    EXPECT_EQ(st64.st_rdev, rdev);
    ASSERT_EQ(fstatat(AT_FDCWD, node, &st, 0), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(statx(AT_FDCWD, node, 0, STATX_BASIC_STATS, &stx), 0);
    EXPECT_TRUE(S_ISCHR(stx.stx_mode));
    EXPECT_EQ(stx.stx_rdev_major, 81u);
    // The versioned forms older binaries and the sanitizers' runtimes call.
    using XStat = int (*)(int, const char *, struct stat *);
    using FXStat = int (*)(int, int, struct stat *);
    const auto xstat = reinterpret_cast<XStat>(dlsym(RTLD_DEFAULT, "__xstat"));
    const auto fxstat = reinterpret_cast<FXStat>(dlsym(RTLD_DEFAULT, "__fxstat"));
    ASSERT_TRUE(xstat && fxstat);
    // Cleared first, as st still holds the right device number from the calls above and an xstat
    // that wrote nothing would otherwise pass.
    st = {};
    ASSERT_EQ(xstat(1, node, &st), 0);
    EXPECT_EQ(st.st_rdev, rdev);
    const int fd = open(node, O_RDWR);
    ASSERT_GE(fd, 0);
    st = {};
    ASSERT_EQ(fxstat(1, fd, &st), 0);
    EXPECT_EQ(st.st_rdev, rdev);
    close(fd);
    // /dev/null is a character device too, but with major 1, so the major number tells the
    // system's answer from the camera's.
    EXPECT_EQ(xstat(1, "/dev/null", &st), 0);
    EXPECT_EQ(major(st.st_rdev), 1u);
    EXPECT_EQ(access(node, R_OK | W_OK), 0);
    EXPECT_EQ(faccessat(AT_FDCWD, node, F_OK, 0), 0);
    // Paths that aren't nodes of the scenario go through to the system.
    EXPECT_EQ(access("/dev/video7", F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    const int other = open("/dev/null", O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(fstat(other, &st), 0);
    EXPECT_EQ(major(st.st_rdev), 1u);
    close(other);
    // One more than before, from the open made for fxstat. The stat and access calls and the
    // opening of /dev/null must not be logged as opens of the camera.
    EXPECT_EQ(cameras.calls("open ").size(), std::size(opens) + 1);
}

// libv4l2 makes its calls as raw system calls through syscall(): the whole cycle works so.
TEST(Interposition, RawSystemCallsReachTheNode) {
    Cameras cameras = Cameras::fromFile("mjpeg-only");
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/video0", O_RDWR));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    v4l2_capability cap{};
    ASSERT_EQ(syscall(SYS_ioctl, fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_TRUE(cap.device_caps & V4L2_CAP_STREAMING);
    v4l2_requestbuffers req{};
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(syscall(SYS_ioctl, fd, VIDIOC_REQBUFS, &req), 0);
    std::vector<std::pair<void *, size_t>> maps;
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        ASSERT_EQ(syscall(SYS_ioctl, fd, VIDIOC_QUERYBUF, &b), 0);
        // Every argument as the long the kernel takes: a 32-bit value passed through the
        // ellipsis on the stack leaves the slot's upper half undefined.
        const long p =
            syscall(SYS_mmap, nullptr, static_cast<long>(b.length),
                    static_cast<long>(PROT_READ | PROT_WRITE), static_cast<long>(MAP_SHARED),
                    static_cast<long>(fd), static_cast<long>(b.m.offset));
        ASSERT_NE(reinterpret_cast<void *>(p), MAP_FAILED) << std::strerror(errno);
        maps.emplace_back(reinterpret_cast<void *>(p), b.length);
        ASSERT_EQ(syscall(SYS_ioctl, fd, VIDIOC_QBUF, &b), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(syscall(SYS_ioctl, fd, VIDIOC_STREAMON, &type), 0);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(syscall(SYS_ioctl, fd, VIDIOC_DQBUF, &b), 0);
    vcamtest::Frame sent;
    ASSERT_TRUE(cameras.frame("/dev/video0", 0, sent));
    ASSERT_EQ(b.bytesused, sent.bytes.size());
    EXPECT_EQ(std::memcmp(maps[b.index].first, sent.bytes.data(), sent.bytes.size()), 0);
    EXPECT_EQ(syscall(SYS_ioctl, fd, VIDIOC_STREAMOFF, &type), 0);
    for (const auto &m : maps)
        EXPECT_EQ(syscall(SYS_munmap, m.first, m.second), 0);
    EXPECT_EQ(syscall(SYS_close, fd), 0);
    EXPECT_EQ(cameras.state("/dev/video0").openHandles, 0);
    EXPECT_EQ(cameras.calls("mmap ").size(), maps.size());
    EXPECT_EQ(cameras.calls("munmap ").size(), maps.size());
    EXPECT_EQ(cameras.calls("close ").size(), 1u);
    // Numbers that are not about descriptors still reach the kernel.
    EXPECT_EQ(syscall(SYS_getpid), getpid());
}

// Opens of devices the testbed lacks (a sound library probing its cards) don't fill
// umockdev's table of /dev descriptors, which aborts the program once it is full.
TEST(Interposition, ManyFailedDeviceOpensLeaveTheProgramRunning) {
    Cameras cameras = Cameras::fromFile("mjpeg-only");
    for (int i = 0; i < 200; ++i) {
        const std::string path = "/dev/vcam-absent" + std::to_string(i);
        errno = 0;
        EXPECT_EQ(open(path.c_str(), O_RDWR), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    for (int i = 0; i < 200; ++i) {
        const int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(close(fd), 0);
    }
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(close(fd), 0);
}

} // namespace

namespace {

// What v4l2-compliance checks of the core's answers, beside the streaming calls above.
TEST(Errors, TheCoresChecksAsTheKernelMakesThem) {
    // Two handles on one node: a takes the priority, b feels its effect and then carries on after
    // a is closed.
    Cameras cameras = Cameras::fromFile("mjpeg-only");
    Client a("/dev/video0"), b("/dev/video0");
    // Unknown and unsupported requests are refused before their argument is looked at;
    // a known one without its argument is a bad address.
    EXPECT_EQ(ioctl(a.fd(), _IOWR('V', 250, int), nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(ioctl(a.fd(), VIDIOC_G_STD, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(ioctl(a.fd(), VIDIOC_QUERYCAP, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);

    // REQBUFS clears the flags it does not support and tells what it can.
    v4l2_requestbuffers r{};
    r.count = 2;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_MMAP;
    // Set on purpose, so that the zero found after the call shows that the driver cleared it.
    r.flags = V4L2_MEMORY_FLAG_NON_COHERENT;
    ASSERT_EQ(xioctl(a.fd(), VIDIOC_REQBUFS, &r), 0);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.capabilities, static_cast<uint32_t>(V4L2_BUF_CAP_SUPPORTS_MMAP |
                                                    V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS));
    // Frees the buffers. Left allocated, they would give EBUSY for the format below by themselves,
    // and the priority check would prove nothing.
    r.count = 0;
    ASSERT_EQ(xioctl(a.fd(), VIDIOC_REQBUFS, &r), 0);

    // Priorities: a recording handle makes the others' changes EBUSY until it closes.
    uint32_t prio = V4L2_PRIORITY_RECORD;
    ASSERT_EQ(xioctl(a.fd(), VIDIOC_S_PRIORITY, &prio), 0);
    prio = 0;
    ASSERT_EQ(xioctl(b.fd(), VIDIOC_G_PRIORITY, &prio), 0);
    EXPECT_EQ(prio, static_cast<uint32_t>(V4L2_PRIORITY_RECORD));
    v4l2_format f;
    EXPECT_EQ(b.setFormat(MJPG, 640, 480, f), EBUSY);
    // Trying is allowed under another handle's priority because it changes nothing on the camera.
    EXPECT_EQ(b.setFormat(MJPG, 640, 480, f, VIDIOC_TRY_FMT), 0);
    // One above the highest priority there is, so it is out of range even for the handle that
    // holds the record priority.
    prio = V4L2_PRIORITY_RECORD + 1;
    EXPECT_EQ(xioctl(a.fd(), VIDIOC_S_PRIORITY, &prio), EINVAL);
    // Closing gives up the priority that a held. The node falls back to the default level, and the
    // format request refused above succeeds.
    a.close();
    ASSERT_EQ(xioctl(b.fd(), VIDIOC_G_PRIORITY, &prio), 0);
    EXPECT_EQ(prio, static_cast<uint32_t>(V4L2_PRIORITY_DEFAULT));
    EXPECT_EQ(b.setFormat(MJPG, 640, 480, f), 0);

    // A camera without controls: the failing control is named as the core names it.
    const struct {
        unsigned long request;
        uint32_t errorIdx;
    } ext[] = {{VIDIOC_G_EXT_CTRLS, 1}, {VIDIOC_S_EXT_CTRLS, 1}, {VIDIOC_TRY_EXT_CTRLS, 0}};
    for (const auto &e : ext) {
        v4l2_ext_control control{};
        control.id = V4L2_CID_BRIGHTNESS;
        v4l2_ext_controls controls{};
        controls.which = V4L2_CTRL_WHICH_CUR_VAL;
        controls.count = 1;
        // Preset to a value that neither answer uses, so an error_idx left unwritten is noticed.
        controls.error_idx = 99;
        controls.controls = &control;
        EXPECT_EQ(xioctl(b.fd(), e.request, &controls), EINVAL);
        EXPECT_EQ(controls.error_idx, e.errorIdx);
    }

    // No read() I/O.
    char byte;
    EXPECT_EQ(read(b.fd(), &byte, 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The camera runs on its own clock: queued buffers fill whether or not they are dequeued,
// and frames that find no buffer are dropped, which the sequence numbers show.
TEST(Clock, BuffersFillInTheBackgroundAndAStarvedQueueDrops) {
    Cameras cameras("[video0]\nusb = 1778:0210\nfps = 30\nformat = MJPG 320x240\n");
    Client client("/dev/video0", O_RDWR | O_NONBLOCK);
    // Four buffers set the figures below: four frames can be stored, numbered 0 to 3, before the
    // queue starves.
    ASSERT_EQ(client.start(MJPG, 320, 240, 4), 0);
    // Wait until all four are filled (the clock does it, nobody dequeues meanwhile).
    for (int tries = 0; tries < 400 && cameras.state("/dev/video0").frames < 4; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(cameras.state("/dev/video0").frames, 4);
    v4l2_buffer qb{};
    ASSERT_EQ(client.query(0, qb), 0);
    // Filled but not yet dequeued: DONE is set and QUEUED is already clear. Dequeuing then clears
    // DONE as well, as the capture cycle checks.
    EXPECT_EQ(qb.flags & (V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_QUEUED), V4L2_BUF_FLAG_DONE);
    // Let the starved camera drop some frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double last = 0;
    for (uint32_t n = 0; n < 4; ++n) {
        v4l2_buffer b;
        ASSERT_EQ(client.dequeue(b), 0);
        EXPECT_EQ(b.sequence, n);
        const double ts = b.timestamp.tv_sec + b.timestamp.tv_usec / 1e6;
        // The dequeues follow each other at once, so a gap between the timestamps shows that they
        // tell when a frame was taken, not when it was handed over. One millisecond is allowed
        // below the 33.3 ms interval.
        if (n > 0) // taken a frame interval apart (or more on a slow machine)
            EXPECT_GE(ts - last, 1.0 / 30 - 1e-3);
        last = ts;
    }
    v4l2_buffer b;
    EXPECT_EQ(client.dequeue(b), EAGAIN);
    // The dropped frames aren't counted here; they show only in the sequence numbers.
    EXPECT_EQ(cameras.state("/dev/video0").frames, 4);
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(client.queue(i), 0);
    // The handle doesn't block, so the test waits with poll until one of the buffers just queued
    // is filled. Twenty seconds is the limit; a return of 0 would mean that no frame came.
    pollfd p{client.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    ASSERT_EQ(client.dequeue(b), 0);
    // The frames taken so far had the numbers 0 to 3. Without drops the next would be exactly 4,
    // so it must be greater.
    EXPECT_GT(b.sequence, 4u); // the dropped frames' numbers are skipped
    // Frame numbers count the frames sent, so the stamp goes on from 4.
    EXPECT_EQ(stampOf(MJPG, client.mapping(b.index).bytes(), b.bytesused, 320, 240), 4);
}

// Rates per format and size, chosen with S_PARM, listed by ENUM_FRAMEINTERVALS.
TEST(Rates, EachFormatAndSizeOffersItsOwn) {
    // The scenario tests how rate lines combine. For YUYV at 2592x1944 the line naming the size
    // wins over the one with "*", which serves 640x480, and "15 30" comes back as 30, 15: fastest
    // first, whatever order was written.
    Cameras cameras(R"(
[video0]
usb = 1778:0210
fps = 30
format = MJPG 640x480 2592x1944
format = YUYV 640x480 2592x1944
rate = YUYV 2592x1944 3 1
rate = YUYV * 30 15 5
rate = MJPG 2592x1944 15 30
rate = MJPG 640x480 20 10
)");
    Client client("/dev/video0");
    // Collects the offered rates by counting the index up until the driver refuses it. A size that
    // isn't offered gives an empty list, as for 1000x480 below.
    const auto intervals = [&](uint32_t format, uint32_t w, uint32_t h) {
        std::vector<uint32_t> fps;
        for (uint32_t i = 0;; ++i) {
            v4l2_frmivalenum iv{};
            iv.index = i;
            iv.pixel_format = format;
            iv.width = w;
            iv.height = h;
            if (xioctl(client.fd(), VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0)
                break;
            EXPECT_EQ(iv.discrete.numerator, 1u);
            fps.push_back(iv.discrete.denominator);
        }
        return fps;
    };
    using R = std::vector<uint32_t>;
    EXPECT_EQ(intervals(YUYV, 2592, 1944), (R{3, 1}));
    EXPECT_EQ(intervals(YUYV, 640, 480), (R{30, 15, 5}));
    EXPECT_EQ(intervals(MJPG, 2592, 1944), (R{30, 15}));
    EXPECT_EQ(intervals(MJPG, 640, 480), (R{20, 10}));
    EXPECT_EQ(intervals(MJPG, 1000, 480), R{});

    // Sends G_PARM or S_PARM and returns the rate the driver answers with, or 1000 plus the error
    // number. No rate here comes near 1000, so one comparison tells a rate from an error. Both
    // returns must stay unsigned, because the lambda's return type is deduced from them.
    const auto parm = [&](unsigned long request, uint32_t fps) {
        v4l2_streamparm p{};
        p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // An interval of 1/fps seconds. For G_PARM the value is overwritten by the answer; for
        // S_PARM an fps of 0 means that no interval is asked.
        p.parm.capture.timeperframe = {1, fps};
        const int e = xioctl(client.fd(), request, &p);
        if (e != 0)
            return 1000u + e;
        EXPECT_EQ(p.parm.capture.capability, static_cast<uint32_t>(V4L2_CAP_TIMEPERFRAME));
        return p.parm.capture.timeperframe.denominator;
    };
    // At first, the first format and size's fastest rate; a new format keeps the rate
    // nearest to it.
    EXPECT_EQ(parm(VIDIOC_G_PARM, 0), 20u);
    v4l2_format f;
    ASSERT_EQ(client.setFormat(YUYV, 640, 480, f), 0);
    // Coming from 20, the choice is 30, 15 or 5, at distances of 10, 5 and 15, so 15 is kept.
    EXPECT_EQ(parm(VIDIOC_G_PARM, 0), 15u);
    // 25 is 5 away from 30 and 10 away from 15. Below, 12 is 3 away from 15 and 7 away from 5.
    EXPECT_EQ(parm(VIDIOC_S_PARM, 25), 30u); // the nearest offered
    EXPECT_EQ(parm(VIDIOC_G_PARM, 0), 30u);
    EXPECT_EQ(parm(VIDIOC_S_PARM, 12), 15u);
    // A larger size keeps the rate as near as it offers.
    ASSERT_EQ(client.setFormat(YUYV, 2592, 1944, f), 0);
    // From 15 the nearest of 3 and 1 is 3. The rate isn't remembered across formats: going on to
    // MJPG below starts from 3, where 15 is nearer than 30.
    EXPECT_EQ(parm(VIDIOC_G_PARM, 0), 3u);
    EXPECT_EQ(parm(VIDIOC_S_PARM, 0), 3u); // no interval asked: the fastest
    ASSERT_EQ(client.setFormat(MJPG, 2592, 1944, f), 0);
    EXPECT_EQ(parm(VIDIOC_G_PARM, 0), 15u);
    ASSERT_EQ(client.start(MJPG, 2592, 1944, 2), 0);
    // 30 is offered at this size, so the refusal comes from the running stream and not from the
    // rate.
    EXPECT_EQ(parm(VIDIOC_S_PARM, 30), 1000u + EBUSY); // not while streaming
}

// Motion-JPEG frames are full range, as JPEG files are; YUYV stays at video levels. Both
// decode to the same picture.
TEST(Frames, JpegIsFullRangeAndYuyvIsVideoRange) {
    Cameras cameras("[video0]\nusb = 1778:0210\nfps = 30\nsource = pattern\n"
                    "format = MJPG 640x480\nformat = YUYV 640x480\njpeg.quality = 95\n");
    std::vector<unsigned char> rgb[2];
    const uint32_t formats[] = {MJPG, YUYV};
    for (int i = 0; i < 2; ++i) {
        // Lives for one round only. Closing it frees its buffers, which the next round needs in
        // order to set the other format.
        Client client("/dev/video0");
        ASSERT_EQ(client.start(formats[i], 640, 480, 2), 0);
        v4l2_buffer b;
        ASSERT_EQ(client.dequeue(b), 0);
        vcamtest::Frame frame;
        frame.fourcc = formats[i];
        frame.width = 640;
        frame.height = 480;
        const unsigned char *bytes = client.mapping(b.index).bytes();
        // Copied out of the mapping, because the decoded picture is compared after the client and
        // its mappings are gone.
        frame.bytes.assign(bytes, bytes + b.bytesused);
        int w = 0, h = 0;
        ASSERT_TRUE(vcamtest::decodeFrame(frame, rgb[i], w, h));
        if (formats[i] == YUYV) {
            // Video levels in the bytes: the white bar's luma is 235, the black one's 16.
            EXPECT_EQ(bytes[(100 * 640 + 10) * 2], 235);
            EXPECT_EQ(bytes[(100 * 640 + 630) * 2], 16);
        }
    }
    // Row 100: the white bar (x 10) and the black one (x 630), and the bars between.
    const auto at = [](const std::vector<unsigned char> &p, int x, int c) {
        return static_cast<int>(p[(100 * 640 + x) * 3 + c]);
    };
    for (int c = 0; c < 3; ++c) {
        // The limits tell the ranges apart: video levels taken for full range would decode to
        // about 235 for white and 16 for black, and both would miss them.
        EXPECT_GE(at(rgb[0], 10, c), 250) << "JPEG white";
        EXPECT_LE(at(rgb[0], 630, c), 5) << "JPEG black";
        // Samples x 40, 120 and so on to 600, eight points 80 pixels apart, away from the edges
        // where JPEG blurs colours. A difference of 8 is allowed for compression and rounding.
        for (int x = 40; x < 640; x += 80)
            EXPECT_NEAR(at(rgb[0], x, c), at(rgb[1], x, c), 8) << "bar at " << x;
    }
}

// NV12: a luma plane and half-height interleaved chroma, with the stride and size told.
TEST(Frames, Nv12HasItsOwnLayout) {
    Cameras cameras = Cameras::fromFile("stepwise");
    Client client("/dev/video0");
    const uint32_t nv12 = fourcc('N', 'V', '1', '2');
    v4l2_format f;
    ASSERT_EQ(client.setFormat(nv12, 320, 240, f), 0);
    EXPECT_EQ(f.fmt.pix.bytesperline, 320u);
    // 320*240 = 76800 bytes of luma and half as many of chroma make 115200. The stride above is
    // that of the luma plane, one byte a pixel.
    EXPECT_EQ(f.fmt.pix.sizeimage, 320u * 240u * 3 / 2);
    ASSERT_EQ(client.start(nv12, 320, 240, 2), 0);
    v4l2_buffer b;
    ASSERT_EQ(client.dequeue(b), 0);
    EXPECT_EQ(b.bytesused, 320u * 240u * 3 / 2);
    // The luma plane carries the stamp as YUYV's luma does.
    std::vector<unsigned char> asYuyv(320 * 240 * 2, 128);
    const unsigned char *y = client.mapping(b.index).bytes();
    for (size_t i = 0; i < 320 * 240; ++i)
        asYuyv[i * 2] = y[i];
    EXPECT_EQ(vcamtest::frameNumberYuyv(asYuyv.data(), 320, 240), 0);
}

} // namespace

namespace {

// CREATE_BUFS adds buffers beside the requested ones, even while streaming, each large
// enough for the current format.
TEST(Errors, CreateBufsAddsBuffersForTheFormat) {
    Cameras cameras("[video0]\nusb = 1778:0210\nfps = 30\nformat = MJPG 320x240 640x480\n");
    Client client("/dev/video0");
    ASSERT_EQ(client.start(MJPG, 320, 240, 2), 0);
    // Prepares a request for count buffers of the given size in the current format. The size is
    // set after getFormat, which would overwrite it, and the flag is set so that the driver can be
    // seen clearing it.
    const auto create = [&](uint32_t count, uint32_t sizeimage, v4l2_create_buffers &c) {
        c = {};
        c.count = count;
        c.memory = V4L2_MEMORY_MMAP;
        c.format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(client.getFormat(c.format), 0);
        c.format.fmt.pix.sizeimage = sizeimage;
        c.flags = V4L2_MEMORY_FLAG_NON_COHERENT;
    };
    // 320*240*2 = 153600 bytes, the least the camera accepts for a buffer of this format: one byte
    // less is refused below, although compressed frames are usually much smaller.
    const uint32_t frame = 320 * 240 * 2;
    v4l2_create_buffers c;
    create(0, frame, c); // only asks what the queue can do
    ASSERT_EQ(xioctl(client.fd(), VIDIOC_CREATE_BUFS, &c), 0);
    // The index of the next buffer to be created, so 2 after the two that exist. The real request
    // below gets 2 again, which shows that asking with a count of 0 created nothing.
    EXPECT_EQ(c.index, 2u);
    EXPECT_TRUE(c.capabilities & V4L2_BUF_CAP_SUPPORTS_MMAP);
    EXPECT_EQ(c.flags, 0u);
    create(1, frame - 1, c); // too small for a frame
    EXPECT_EQ(xioctl(client.fd(), VIDIOC_CREATE_BUFS, &c), EINVAL);
    // Twice the needed size, so the length read back for buffer 3 shows that the requested size
    // was used and not the format's own.
    create(2, frame * 2, c);
    ASSERT_EQ(xioctl(client.fd(), VIDIOC_CREATE_BUFS, &c), 0);
    EXPECT_EQ(c.index, 2u);
    EXPECT_EQ(c.count, 2u);
    EXPECT_EQ(cameras.state("/dev/video0").buffers, 4);
    v4l2_buffer qb{};
    ASSERT_EQ(client.query(3, qb), 0);
    EXPECT_EQ(qb.length, frame * 2);
    EXPECT_EQ(qb.m.offset % static_cast<uint32_t>(sysconf(_SC_PAGESIZE)), 0u);
    // The new ones take part once queued, through a mapping of their own.
    void *p = mmap(nullptr, qb.length, PROT_READ, MAP_SHARED, client.fd(), qb.m.offset);
    ASSERT_NE(p, MAP_FAILED);
    ASSERT_EQ(client.queue(3), 0);
    bool seen = false;
    // Only 0, 1 and 3 are in the queue, as buffer 2 is left out, so 3 must turn up within six
    // frames. The others are queued again to keep the stream going. Frames come out in the order
    // sent, so the stamp equals the number of dequeues before it.
    for (int n = 0; n < 6 && !seen; ++n) {
        v4l2_buffer b;
        ASSERT_EQ(client.dequeue(b), 0);
        if (b.index == 3) {
            seen = true;
            EXPECT_EQ(stampOf(MJPG, static_cast<const unsigned char *>(p), b.bytesused, 320, 240),
                      n);
        } else {
            ASSERT_EQ(client.queue(b.index), 0);
        }
    }
    EXPECT_TRUE(seen);
    munmap(p, qb.length);
    // Four buffers exist, so 28 of the 40 are granted. With the limit reached, the next call can't
    // add even one, and that is an error rather than a grant of 0.
    create(40, frame, c); // up to 32 in all
    ASSERT_EQ(xioctl(client.fd(), VIDIOC_CREATE_BUFS, &c), 0);
    EXPECT_EQ(c.count, 28u);
    EXPECT_EQ(xioctl(client.fd(), VIDIOC_CREATE_BUFS, &c), ENOBUFS);
}

} // namespace

namespace {

// Runs in the forking thread before the device library's own fork preparation (handlers
// registered later are prepared first), so a test can tell that fork has begun.
std::atomic<std::promise<void> *> forkBegun{nullptr};

void noteForkBegun() {
    if (auto *p = forkBegun.exchange(nullptr))
        p->set_value();
}

// In a forked child: what a program does before exec, each step with its own exit status.
// The alarm turns a hang on a lock nobody will release into a failure.
[[noreturn]] void childBeforeExec(int streamFd, int waitingFd) {
    alarm(20);
    if (close(streamFd) != 0)
        _exit(10);
    if (waitingFd >= 0 && close(waitingFd) != 0)
        _exit(11);
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (other < 0 || fcntl(other, F_GETFD) != FD_CLOEXEC || close(other) != 0)
        _exit(12);
    struct stat st {};
    if (stat("/dev/video0", &st) != 0 || !S_ISCHR(st.st_mode) || stat("/", &st) != 0)
        _exit(13);
    const int node = open("/dev/video0", O_RDWR);
    if (node < 0 || close(node) != 0)
        _exit(14);
    _exit(0);
}

// A child forked while a node streams and another thread is inside the library (holding
// its locks, or waiting in a dequeue) runs its calls before exec and exits; the parent
// streams on.
TEST(Fork, ChildOfAStreamingProgramRunsOnWithItsInheritedDescriptors) {
    const struct {
        const char *name;
        bool holding; // a thread holds the node's locks when fork is called
        bool waiting; // a thread waits in VIDIOC_DQBUF on a stalled node
    } cases[] = {
        {"a call in progress", true, false},
        {"a waiting dequeue", false, true},
        {"both", true, true},
    };
    static const int registered = pthread_atfork(noteForkBegun, nullptr, nullptr);
    ASSERT_EQ(registered, 0);
    using Hold = int (*)(const char *, void (*)(void *), void *);
    const auto hold = reinterpret_cast<Hold>(dlsym(RTLD_DEFAULT, "vcam_hold"));
    ASSERT_NE(hold, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cameras cameras("[video0]\nusb = 1778:0210\nformat = MJPG 320x240\nfps = 30\n"
                        "[video2]\nusb = 1778:0211\nformat = MJPG 320x240\n"
                        "fault.stall_after = 0\n");
        Client streaming("/dev/video0");
        ASSERT_EQ(streaming.start(MJPG, 320, 240, 3), 0);
        v4l2_buffer b;
        ASSERT_EQ(streaming.dequeue(b), 0); // the producer runs
        ASSERT_EQ(streaming.queue(b.index), 0);

        Client stalled;
        std::future<int> dequeueing;
        if (c.waiting) {
            ASSERT_EQ(stalled.open("/dev/video2"), 0);
            ASSERT_EQ(stalled.start(MJPG, 320, 240, 3), 0);
            dequeueing = std::async(std::launch::async, [&stalled] {
                v4l2_buffer w;
                return stalled.dequeue(w);
            });
        }

        // The holder stays inside until fork has begun and a while after: long enough for
        // an unprepared fork to copy the locks held.
        std::promise<void> held, begun, release;
        std::future<int> holder, releaser;
        if (c.holding) {
            holder = std::async(std::launch::async, [&] {
                struct Inside {
                    std::promise<void> *held;
                    std::future<void> release;
                } inside{&held, release.get_future()};
                return hold(
                    "/dev/video0",
                    [](void *p) {
                        auto *i = static_cast<Inside *>(p);
                        i->held->set_value();
                        i->release.wait();
                    },
                    &inside);
            });
            held.get_future().wait();
            releaser = std::async(std::launch::async, [&] {
                begun.get_future().wait();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                release.set_value();
                return 0;
            });
            forkBegun = &begun;
        }

        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            childBeforeExec(streaming.fd(), c.waiting ? stalled.fd() : -1);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);

        if (c.holding) {
            EXPECT_EQ(holder.get(), 0);
            releaser.get();
        }
        if (c.waiting) {
            ASSERT_EQ(stalled.streamOff(), 0);
            EXPECT_EQ(dequeueing.get(), EINVAL);
        }
        EXPECT_EQ(streaming.dequeue(b), 0); // the parent's stream goes on
    }
}

} // namespace
