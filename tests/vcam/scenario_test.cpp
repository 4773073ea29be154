// The scenario format: what a text means, and which mistakes are caught with their line.
#include "scenario.h"

#include <gtest/gtest.h>

namespace {

using vcam::parseScenario;
using vcam::Scenario;

TEST(Scenario, MistakesAreReportedWithTheirLine) {
    const struct {
        const char *text;
        // The start of the message, not all of it: a case can leave off the quoted value or the
        // explanation that follows.
        const char *error;
    } cases[] = {
        {"usb = 1778:0210\n", "line 1: a key before the first [videoN] section"},
        {"[video0\n", "line 1: section header needs a closing ']'"},
        {"[camera]\n", "line 1: a section is named after its node, video0 to video255"},
        {"[video0]\nformat = MJPG 640x480\n[video0]\n", "line 3: node video0 appears twice"},
        {"[video0]\n\n# note\nformat MJPG\n", "line 4: expected 'key = value'"},
        {"[video0]\nformat = MJPG 640x480\ncolour = red\n", "line 3: unknown key 'colour'"},
        {"[video0]\nusb = 1778-0210\n", "line 2: bad value for usb: '1778-0210'"},
        {"[video0]\nusb = 177:02100\n", "line 2: bad value for usb"},
        {"[video0]\nformat = MJPEG 640x480\n", "line 2: format needs a four-character code"},
        {"[video0]\nformat = MJPG 640*480\n", "line 2: bad frame size '640*480'"},
        {"[video0]\nformat = YUYV 640x480 160x120-640x480/8x8\n", "line 2: a stepwise format"},
        {"[video0]\nformat = YUYV 640x480-160x120/8x8\n", "line 2: bad stepwise range"},
        {"[video0]\nfps = 0\n", "line 2: bad value for fps"},
        {"[video0]\nbuffers = 33\n", "line 2: bad value for buffers"},
        {"[video0]\njpeg.extraneous = 4097\n", "line 2: bad value for jpeg.extraneous"},
        {"[video0]\nsource = files\n", "line 2: bad value for source"},
        {"[video0]\nfault.ioctl = S_FMT EIO\n", "line 2: bad value for fault.ioctl"},
        {"[video0]\nfault.ioctl = VIDIOC_S_FMT ENOPE\n", "line 2: bad value for fault.ioctl"},
        {"[video0]\nfault.open = EACCES 0\n", "line 2: bad value for fault.open"},
        {"[video0]\nfault.frame = 3 melted\n", "line 2: bad value for fault.frame"},
        {"[video0]\nfault.frame = 3 size\n", "line 2: bad value for fault.frame"},
        {"[video0]\nfault.frame = 5-3 grey\n", "line 2: bad value for fault.frame"},
        {"[video0]\nunplug_after = 2.5\n", "line 2: bad value for unplug_after"},
        {"[video0]\nunplug_after = 3 bananas\n", "line 2: bad value for unplug_after"},
        {"[video0]\nplug_after = -1s\n", "line 2: bad value for plug_after"},
        {"[video0]\nplug_after = 4 frames\n", "line 2: bad value for plug_after"},
        {"[video0]\nusb = 1778:0210\n", "node video0 has no format"},
        {"[video0]\nscene.desk = oak\n", "line 2: bad value for scene.desk: 'oak'"},
        {"[video0]\nscene.desk = LightWood\n", "line 2: bad value for scene.desk"},
        {"[video0]\nscene.light = lamp left\n", "line 2: bad value for scene.light"},
        {"[video0]\n\nscene.content = photo\n", "line 3: bad value for scene.content"},
        {"[video0]\nscene.shadow = maybe\n", "line 2: bad value for scene.shadow"},
        {"[video0]\nscene.perspective = 0.2\n", "line 2: bad value for scene.perspective"},
        {"[video0]\nscene.perspective = -0.01\n", "line 2: bad value for scene.perspective"},
        {"[video0]\nscene.perspective = nan\n", "line 2: bad value for scene.perspective"},
        {"[video0]\nscene.perspective = 5%\n", "line 2: bad value for scene.perspective"},
    };
    for (const auto &c : cases) {
        Scenario s;
        std::string error;
        EXPECT_FALSE(parseScenario(c.text, "", s, error)) << c.text;
        // rfind with position 0 tries a match at the start and nowhere else, so 0 means that the
        // message begins with c.error. The same words further on give npos and fail.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
    }
}

TEST(Scenario, ReadsNodesFormatsAndFaults) {
    Scenario s;
    std::string error;
    ASSERT_TRUE(parseScenario(R"(
# two nodes of one camera, and faults
[video3]   # trailing comment
usb = 1778:0210
usb_port = 1-2
card = Brand: Model   # a colon in the card name
format = MJPG 640x480 640x480 1280x960
format = YUYV 160x120-1920x1080/16x8
source = files a.jpg /abs/b.jpg
fault.ioctl = VIDIOC_DQBUF EPIPE 4
fault.frame = 5-7 grey
fault.frame = 9+ size 320x240
fault.frame = 2 oversized
unplug_after = 250ms
plug_after = 1.5s

[video4]
usb = 1778:0210
usb_port = 1-2
kind = metadata
unplug_after = 12 frames
plug_after = 2s
)",
                              "/base", s, error))
        << error;
    ASSERT_EQ(s.nodes.size(), 2u);
    const vcam::Node &n = s.nodes[0];
    EXPECT_EQ(n.path(), "/dev/video3");
    EXPECT_EQ(n.card, "Brand: Model");
    // No bus_info is given, so it is derived from usb_port: port 1-2 gives the ending -2 after the
    // controller's address.
    EXPECT_EQ(n.busInfo, "usb-0000:00:14.0-2");
    ASSERT_EQ(n.formats.size(), 2u);
    // 640x480 is written twice and counts twice: duplicates are kept, so a node can offer the same
    // size more than once.
    EXPECT_EQ(n.formats[0].sizes.size(), 3u);
    EXPECT_TRUE(n.formats[1].stepwise);
    EXPECT_EQ(n.formats[1].step.width, 16);
    // A relative name is joined to the directory passed as the second argument, an absolute one is
    // left alone: a.jpg becomes /base/a.jpg.
    EXPECT_EQ(n.files, (std::vector<std::string>{"/base/a.jpg", "/abs/b.jpg"}));
    ASSERT_EQ(n.ioctlFaults.size(), 1u);
    EXPECT_EQ(n.ioctlFaults[0].error, EPIPE);
    // The trailing number picks the call that fails, here the fourth VIDIOC_DQBUF.
    EXPECT_EQ(n.ioctlFaults[0].nth, 4);
    // Frames picked at the limits of the rules: 5 and 7 are the inclusive ends of 5-7, 8 falls in
    // the gap, 9 begins the open-ended 9+ and 1000 is still inside it. Frame 1 has no rule.
    const struct {
        long frame;
        vcam::FrameFault kind;
    } frames[] = {{1, vcam::FrameFault::None},   {2, vcam::FrameFault::Oversized},
                  {5, vcam::FrameFault::Grey},   {7, vcam::FrameFault::Grey},
                  {8, vcam::FrameFault::None},   {9, vcam::FrameFault::Size},
                  {1000, vcam::FrameFault::Size}};
    for (const auto &f : frames) {
        const auto *rule = n.frameFault(f.frame);
        // The pointer may be null when no rule covers the frame; null is read as None, so one
        // table serves both outcomes.
        EXPECT_EQ(rule ? rule->kind : vcam::FrameFault::None, f.kind) << "frame " << f.frame;
    }
    EXPECT_EQ(s.nodes[1].kind, vcam::Kind::Metadata);
    // Timed hot-plug: present first when the unplug comes before the plug.
    EXPECT_DOUBLE_EQ(n.unplugAfterTime, 0.25);
    EXPECT_DOUBLE_EQ(n.plugAfterTime, 1.5);
    // 0.25 s is before 1.5 s, so the node starts present, goes, and comes back.
    EXPECT_TRUE(n.presentAtStart());
    EXPECT_EQ(s.nodes[1].unplugAfter, 12);
    // Here the unplug is counted in frames (12) and the plug in seconds (2). That gives no unplug
    // time ahead of the plug, so the node starts absent.
    EXPECT_FALSE(s.nodes[1].presentAtStart());
}

// Any of desk, light or content makes the scene photograph-like, the others at their
// defaults; shadow and perspective alone leave it plain.
TEST(Scenario, PhotoLookKeys) {
    using vcam::Content;
    using vcam::Desk;
    using vcam::Light;
    // The last row spells out the default desk and light and still expects photo to be true: the
    // presence of a key switches the look on, not a value that differs from the default.
    const struct {
        const char *keys;
        bool photo;
        Desk desk;
        Light light;
        Content content;
        bool shadow;
        // 0.1 is accepted here while 0.2 is refused in MistakesAreReportedWithTheirLine, so the
        // upper limit lies between them.
        double perspective;
    } cases[] = {
        {"", false, Desk::DarkWood, Light::Even, Content::Text, false, 0},
        {"scene.shadow = yes\nscene.perspective = 0.1\n", false, Desk::DarkWood, Light::Even,
         Content::Text, true, 0.1},
        {"scene.desk = light_wood\n", true, Desk::LightWood, Light::Even, Content::Text, false, 0},
        {"scene.light = lamp_left\n", true, Desk::DarkWood, Light::LampLeft, Content::Text, false,
         0},
        {"scene.content = receipt\n", true, Desk::DarkWood, Light::Even, Content::Receipt, false,
         0},
        {"scene.desk = pink\nscene.light = dark_half\nscene.content = dense_text\n", true,
         Desk::Pink, Light::DarkHalf, Content::DenseText, false, 0},
        {"scene.desk = grey\nscene.light = vignette\nscene.content = table\n"
         "scene.shadow = yes\nscene.perspective = 0.04\n",
         true, Desk::Grey, Light::Vignette, Content::Table, true, 0.04},
        {"scene.desk = black\nscene.light = shade\nscene.content = dark_photo\n"
         "scene.shadow = no\nscene.perspective = 0\n",
         true, Desk::Black, Light::Shade, Content::DarkPhoto, false, 0},
        {"scene.desk = cluttered\nscene.light = spot\nscene.content = colour_header\n", true,
         Desk::Cluttered, Light::Spot, Content::ColourHeader, false, 0},
        {"scene.light = even\nscene.desk = dark_wood\n", true, Desk::DarkWood, Light::Even,
         Content::Text, false, 0},
    };
    for (const auto &c : cases) {
        Scenario s;
        std::string error;
        ASSERT_TRUE(
            parseScenario(std::string("[video0]\nformat = MJPG 640x480\n") + c.keys, "", s, error))
            << c.keys << error;
        const vcam::SceneParams &scene = s.nodes.at(0).scene;
        EXPECT_EQ(scene.photo, c.photo) << c.keys;
        EXPECT_EQ(scene.desk, c.desk) << c.keys;
        EXPECT_EQ(scene.light, c.light) << c.keys;
        EXPECT_EQ(scene.content, c.content) << c.keys;
        EXPECT_EQ(scene.shadow, c.shadow) << c.keys;
        EXPECT_DOUBLE_EQ(scene.perspective, c.perspective) << c.keys;
        // The pose keys keep their defaults beside them.
        EXPECT_DOUBLE_EQ(scene.tilt, 8.0) << c.keys;
        EXPECT_EQ(scene.poses, 12) << c.keys;
    }
}

// Nodes with the same usb and usb_port must share one USB device in the description, as a camera's
// capture and metadata nodes do, while a node without usb goes under a platform device. The checks
// count pieces of the description's lines.
TEST(Scenario, DescriptionPutsNodesOfOnePortOnOneUsbDevice) {
    Scenario s;
    std::string error;
    ASSERT_TRUE(parseScenario("[video0]\nusb = 1778:0210\nusb_port = 1-1\nformat = MJPG 640x480\n"
                              "[video1]\nusb = 1778:0210\nusb_port = 1-1\nkind = metadata\n"
                              "[video5]\nformat = YUYV 640x480\nudev.ID_V4L_CAPABILITIES =\n",
                              "", s, error))
        << error;
    const std::string d = vcam::umockdevDescription(s);
    // Counts the places where the text occurs; the search resumes one character after the last
    // match, so overlapping matches count too.
    auto count = [&d](const std::string &what) {
        size_t n = 0;
        for (size_t p = d.find(what); p != std::string::npos; p = d.find(what, p + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("E: DEVTYPE=usb_device\n"), 1u);
    // The pattern stops before the node number, so it matches both video0 and video1 under the one
    // interface 1-1:1.0.
    EXPECT_EQ(count("P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/video4linux/video"), 2u);
    EXPECT_EQ(count("P: /devices/platform/vcam.5/video4linux/video5\n"), 1u);
    // 81 is the major number of video4linux devices; the minor is the node's number, 5.
    EXPECT_EQ(count("A: dev=81:5\n"), 1u);
    // An empty udev value removes the property.
    EXPECT_EQ(count("ID_V4L_CAPABILITIES="), 2u);
    // The newline in the pattern limits this to an empty capability list, a bare colon; the other
    // of the two values has text after its colon.
    EXPECT_EQ(count("ID_V4L_CAPABILITIES=:\n"), 1u);
}

} // namespace
