// Cameras unplugged and plugged in at run time, as libudev and a V4L2 client see it: the
// fixture's calls, the scenario's timings and frame counts.
#include "v4l2client.h"
#include "vcamtest.h"

#include <future>
#include <gtest/gtest.h>
#include <libudev.h>
#include <poll.h>
#include <sys/stat.h>

using v4l2test::Client;
using v4l2test::xioctl;
using vcamtest::Cameras;

namespace {

// Cameras are removed and added while a udev monitor and V4L2 clients watch, either by calls on
// the fixture or by timings and frame counts in the scenario. Each change is checked from several
// sides: the udev event, the list of devices, a new open, and a descriptor opened before the
// change. The monitor must be listening before the change it is to report, and each call to next()
// takes one event off its queue, so the order of those calls matters.
const uint32_t MJPG = V4L2_PIX_FMT_MJPEG;

// A udev monitor on video4linux, as an application watches for cameras.
class Monitor {
public:
    // The "udev" source delivers events after the udev daemon has handled them. The filter is
    // added before receiving is enabled, since that is when it takes effect. EXPECT is used
    // because gtest's ASSERT macros cannot be used in a constructor.
    Monitor() : udev_(udev_new(), udev_unref), monitor_(nullptr, udev_monitor_unref) {
        monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
        EXPECT_TRUE(monitor_);
        udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "video4linux", nullptr);
        EXPECT_EQ(udev_monitor_enable_receiving(monitor_.get()), 0);
    }
    // "remove video0", or "" when nothing comes within the time.
    std::string next(int milliseconds = 10000) {
        pollfd p{udev_monitor_get_fd(monitor_.get()), POLLIN, 0};
        // A timeout gives 0 and an error -1; both come back as an empty string.
        if (poll(&p, 1, milliseconds) != 1)
            return {};
        std::unique_ptr<udev_device, udev_device *(*)(udev_device *)> d(
            udev_monitor_receive_device(monitor_.get()), udev_device_unref);
        // Something arrived but gave no device. The separate text keeps this from passing for
        // silence in a test that expects "".
        if (!d)
            return "(unreadable event)";
        return std::string(udev_device_get_action(d.get())) + " " +
               udev_device_get_sysname(d.get());
    }
    // The video4linux devices libudev enumerates, sorted.
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        std::unique_ptr<udev_enumerate, udev_enumerate *(*)(udev_enumerate *)> e(
            udev_enumerate_new(udev_.get()), udev_enumerate_unref);
        udev_enumerate_add_match_subsystem(e.get(), "video4linux");
        udev_enumerate_scan_devices(e.get());
        udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
            const std::string path = udev_list_entry_get_name(entry);
            // Keeps the last part of the sysfs path, such as video0. The final sort is by text, so
            // video10 would come before video2.
            out.push_back(path.substr(path.rfind('/') + 1));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::unique_ptr<udev, udev *(*)(udev *)> udev_;
    // Declared after udev_ so that it is destroyed first, while the context it was made from still
    // exists.
    std::unique_ptr<udev_monitor, udev_monitor *(*)(udev_monitor *)> monitor_;
};

using Names = std::vector<std::string>;

bool exists(const char *node) {
    struct stat st {};
    return stat(node, &st) == 0;
}

TEST(Hotplug, TheFixtureUnplugsAndPlugsAWholeCamera) {
    Cameras cameras = Cameras::fromFile("demo");
    Monitor monitor;
    ASSERT_EQ(monitor.listed(), (Names{"video0", "video1"}));
    // Opened before the unplug and kept open throughout, to show what happens to a descriptor that
    // outlives its camera.
    Client idle("/dev/video0");
    ASSERT_GE(idle.fd(), 0);

    cameras.unplug("/dev/video0");
    // The capture node and its metadata node go, each announced once.
    Names events = {monitor.next(), monitor.next()};
    // The two nodes may be announced in either order, so the names are sorted before comparing.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (Names{"remove video0", "remove video1"}));
    EXPECT_EQ(monitor.listed(), Names{});
    EXPECT_EQ(cameras.nodes(), Names{});
    EXPECT_TRUE(cameras.state("/dev/video0").unplugged);
    v4l2_capability cap{};
    EXPECT_EQ(xioctl(idle.fd(), VIDIOC_QUERYCAP, &cap), ENODEV);
    EXPECT_FALSE(exists("/dev/video0"));
    Client gone;
    EXPECT_EQ(gone.open("/dev/video0"), ENOENT);
    // The camera is already out, and unplugging it twice is an error of the caller.
    EXPECT_THROW(cameras.unplug("/dev/video0"), std::runtime_error);

    cameras.plug("/dev/video0");
    events = {monitor.next(), monitor.next()};
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (Names{"add video0", "add video1"}));
    // No third event may follow. The short wait replaces the default ten seconds, because this
    // call is expected to run its full time.
    EXPECT_EQ(monitor.next(200), "");
    EXPECT_EQ(monitor.listed(), (Names{"video0", "video1"}));
    // A fresh camera: new descriptors work, the old one stays dead.
    Client again("/dev/video0");
    ASSERT_EQ(xioctl(again.fd(), VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(cap.card), "Document Camera: DC-5M");
    EXPECT_EQ(xioctl(idle.fd(), VIDIOC_QUERYCAP, &cap), ENODEV);
    ASSERT_EQ(again.start(MJPG, 640, 480), 0);
    v4l2_buffer b;
    ASSERT_EQ(again.dequeue(b), 0);
    // Its frames count afresh; the camera's clock may have filled another buffer meanwhile.
    EXPECT_EQ(b.sequence, 0u);
    EXPECT_GE(cameras.state("/dev/video0").frames, 1);
    // Plugging in a camera that is present is refused, like the second unplug above.
    EXPECT_THROW(cameras.plug("/dev/video0"), std::runtime_error);
}

TEST(Hotplug, AnotherCameraPlugsInBesideTheFirst) {
    Cameras cameras = Cameras::fromFile("yuyv-only");
    Monitor monitor;
    const auto added = cameras.plugScenario("[video3]\nusb = 1778:0210\ncard = Late Camera\n"
                                            "format = MJPG 640x480\n");
    // The fixture returns device paths, while the monitor reports bare names such as video3.
    EXPECT_EQ(added, Names{"/dev/video3"});
    EXPECT_EQ(monitor.next(), "add video3");
    EXPECT_EQ(monitor.listed(), (Names{"video0", "video3"}));
    Client late("/dev/video3");
    v4l2_capability cap{};
    ASSERT_EQ(xioctl(late.fd(), VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(cap.card), "Late Camera");
    // video0 is already taken by the first camera, so a section with that name is refused.
    EXPECT_THROW(cameras.plugScenario("[video0]\nformat = MJPG 640x480\n"), std::runtime_error);
    EXPECT_THROW(cameras.plugScenario("[video5]\n"), std::runtime_error); // no format
}

// The scenario's own timings, while nobody streams.
TEST(Hotplug, ScenarioTimingsUnplugAndPlugIdleNodes) {
    // The expected order is video2 in at 1 s, video0 out at 1.5 s, then video0 back. With a
    // plug_after and no unplug_after, video2 starts out absent.
    Cameras cameras(R"(
[video0]
usb = 1778:0210
format = MJPG 640x480
unplug_after = 1500ms
plug_after = 2s

[video2]
usb = 1778:0214
format = YUYV 640x480
plug_after = 1s
)");
    Monitor monitor;
    // Holds just during the first second, before video2 appears, so the listing comes first.
    EXPECT_EQ(monitor.listed(), Names{"video0"});
    EXPECT_FALSE(exists("/dev/video2"));
    Client client("/dev/video0");
    ASSERT_GE(client.fd(), 0);
    EXPECT_EQ(monitor.next(), "add video2");
    EXPECT_EQ(monitor.next(), "remove video0");
    v4l2_capability cap{};
    EXPECT_EQ(xioctl(client.fd(), VIDIOC_QUERYCAP, &cap), ENODEV);
    EXPECT_EQ(monitor.next(), "add video0");
    EXPECT_EQ(monitor.listed(), (Names{"video0", "video2"}));
    Client again("/dev/video0");
    EXPECT_EQ(xioctl(again.fd(), VIDIOC_QUERYCAP, &cap), 0);
}

TEST(Hotplug, AFrameCountUnplugsTheStreamingNode) {
    // Two spellings of the same setting, which must behave alike: two frames arrive and the third
    // dequeue finds the device gone.
    for (const char *key : {"fault.unplug_after = 2", "unplug_after = 2 frames"}) {
        SCOPED_TRACE(key);
        Cameras cameras(std::string("[video0]\nusb = 1778:0210\nfps = 30\n"
                                    "format = MJPG 640x480\n") +
                        key + "\n");
        Monitor monitor;
        Client client("/dev/video0");
        ASSERT_EQ(client.start(MJPG, 640, 480), 0);
        v4l2_buffer b;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(client.dequeue(b), 0);
            ASSERT_EQ(client.queue(b.index), 0);
        }
        EXPECT_EQ(client.dequeue(b), ENODEV);
        EXPECT_EQ(monitor.next(), "remove video0");
        EXPECT_EQ(monitor.listed(), Names{});
    }
}

// An unplug wakes a dequeue that waits for a frame that will never come.
TEST(Hotplug, UnplugWakesABlockedDequeue) {
    // With stall_after = 0 not even the first frame comes, so the dequeue below has nothing to
    // return.
    Cameras cameras("[video0]\nusb = 1778:0210\nformat = MJPG 640x480\nfault.stall_after = 0\n");
    Client client("/dev/video0");
    ASSERT_EQ(client.start(MJPG, 640, 480), 0);
    // std::launch::async gives the dequeue its own thread. It uses client by reference, which
    // works because the future is declared later: it is destroyed first and waits for the thread.
    auto blocked = std::async(std::launch::async, [&client] {
        v4l2_buffer b;
        return client.dequeue(b);
    });
    // Still waiting after 300 ms, so the ENODEV below comes from the unplug and not from an early
    // return.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    cameras.unplug("/dev/video0");
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), ENODEV);
    EXPECT_EQ(client.streamOff(), ENODEV);
    client.close(); // unmapping and closing still work
    EXPECT_EQ(cameras.calls().back(), "close /dev/video0");
}

} // namespace
