// Real libudev, reading umockdev's mocked sysfs and udev database, sees the scenario's
// cameras with their IDs and node numbers.
#include "vcamtest.h"

#include <gtest/gtest.h>
#include <libudev.h>
#include <map>
#include <memory>

using vcamtest::Cameras;

namespace {

// What libudev reports for one node, all as text so that an absent value can be shown and compared
// as "(none)". vendor and model are properties of the video node itself, while parentVendor is
// read from the USB device above it.
struct Seen {
    std::string sysname, sysnum, devnode, vendor, model, caps, parentVendor, name;
    // Every field takes part. A field added to the struct must be added here too, or a difference
    // in it would pass unnoticed.
    bool operator==(const Seen &o) const {
        return sysname == o.sysname && sysnum == o.sysnum && devnode == o.devnode &&
               vendor == o.vendor && model == o.model && caps == o.caps &&
               parentVendor == o.parentVendor && name == o.name;
    }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print both sides of a failed
// comparison; without it the struct would be shown as raw bytes.
void PrintTo(const Seen &s, std::ostream *os) {
    *os << "{" << s.sysname << " " << s.sysnum << " " << s.devnode << " " << s.vendor << ":"
        << s.model << " caps '" << s.caps << "' parent " << s.parentVendor << " '" << s.name
        << "'}";
}

// libudev returns null for a property or attribute that does not exist, and a std::string must not
// be built from null.
std::string text(const char *s) {
    return s ? s : "(none)";
}

// The video4linux devices as an application enumerates them, by sysname.
std::map<std::string, Seen> enumerate() {
    std::map<std::string, Seen> out;
    // The unref functions return a pointer, hence the deleter types. The enumeration is declared
    // after the context and so is released before it.
    std::unique_ptr<udev, udev *(*)(udev *)> u(udev_new(), udev_unref);
    std::unique_ptr<udev_enumerate, udev_enumerate *(*)(udev_enumerate *)> e(
        udev_enumerate_new(u.get()), udev_enumerate_unref);
    EXPECT_TRUE(u && e);
    udev_enumerate_add_match_subsystem(e.get(), "video4linux");
    udev_enumerate_scan_devices(e.get());
    udev_list_entry *entry;
    // The list belongs to the enumeration object, so its entries are not freed here. An entry's
    // name is the device's syspath.
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
        std::unique_ptr<udev_device, udev_device *(*)(udev_device *)> d(
            udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)),
            udev_device_unref);
        // A device that cannot be opened is recorded as a failure and skipped, so that the rest
        // are still gathered and no null handle is used below.
        EXPECT_TRUE(d);
        if (!d)
            continue;
        Seen s;
        s.sysname = text(udev_device_get_sysname(d.get()));
        s.sysnum = text(udev_device_get_sysnum(d.get()));
        s.devnode = text(udev_device_get_devnode(d.get()));
        s.vendor = text(udev_device_get_property_value(d.get(), "ID_VENDOR_ID"));
        s.model = text(udev_device_get_property_value(d.get(), "ID_MODEL_ID"));
        s.caps = text(udev_device_get_property_value(d.get(), "ID_V4L_CAPABILITIES"));
        s.name = text(udev_device_get_sysattr_value(d.get(), "name"));
        // The parent belongs to the child device and carries no reference of its own, so it must
        // not be unreferenced, and it may be used only while d lives. It is null for a node that
        // is not below a USB device.
        udev_device *usb =
            udev_device_get_parent_with_subsystem_devtype(d.get(), "usb", "usb_device");
        s.parentVendor = usb ? text(udev_device_get_sysattr_value(usb, "idVendor")) : "(none)";
        out[s.sysname] = s;
    }
    return out;
}

struct UdevCase {
    const char *scenario;
    std::vector<Seen> expected;
};

// Each scenario is compared with the full list of devices expected from it. In "no-usb-ids",
// video1 has a vendor property but no USB parent, which shows that the two are read separately.
TEST(Udev, EnumeratesTheScenariosCameras) {
    const UdevCase cases[] = {
        {"demo",
         {{"video0", "0", "/dev/video0", "1778", "0210", ":capture:", "1778",
           "Document Camera: DC-5M"},
          {"video1", "1", "/dev/video1", "1778", "0210", ":", "1778", "Document Camera: DC-5M"}}},
        {"two-models",
         {{"video0", "0", "/dev/video0", "0839", "1012", ":capture:", "0839", "Desk Visualiser"},
          {"video2", "2", "/dev/video2", "1778", "0210", ":capture:", "1778",
           "Document Camera: DC-5M"},
          {"video4", "4", "/dev/video4", "1778", "0210", ":capture:", "1778",
           "Document Camera: DC-5M"}}},
        {"no-usb-ids",
         {{"video0", "0", "/dev/video0", "(none)", "(none)", ":capture:", "(none)",
           "Platform Capture"},
          {"video1", "1", "/dev/video1", "1778", "(none)", ":capture:", "(none)",
           "Half Identified"},
          {"video2", "2", "/dev/video2", "1778", "021A", ":capture:", "1778", "Upper Case IDs"},
          {"video3", "3", "/dev/video3", "1778", "0214", ":capture:", "1778", "Document Camera"}}},
    };
    // One Cameras after another in the same process, as test programs do.
    for (int round = 0; round < 2; ++round)
        for (const auto &c : cases) {
            // Adds the scenario's name to any failure inside the loop, which would otherwise not
            // say which case it came from.
            SCOPED_TRACE(c.scenario);
            Cameras cameras = Cameras::fromFile(c.scenario);
            const auto seen = enumerate();
            // Equal sizes together with the lookup of each expected name below mean that nothing
            // is missing and nothing is extra.
            ASSERT_EQ(seen.size(), c.expected.size());
            for (const auto &e : c.expected) {
                // Must stop the test on a missing name, since at() below would throw.
                ASSERT_EQ(seen.count(e.sysname), 1u) << e.sysname;
                EXPECT_EQ(seen.at(e.sysname), e);
            }
            std::vector<std::string> nodes;
            for (const auto &e : c.expected)
                nodes.push_back(e.devnode);
            std::sort(nodes.begin(), nodes.end());
            // Both lists are sorted because only the set of nodes matters here, not the order in
            // which they are given.
            auto listed = cameras.nodes();
            std::sort(listed.begin(), listed.end());
            EXPECT_EQ(listed, nodes);
        }
}

TEST(Udev, TheTestbedGoesWithTheCameras) {
    {
        // The inner block ends this object's life before the next is made, so the three devices
        // must be gone by the time the empty scenario is enumerated.
        Cameras cameras = Cameras::fromFile("two-models");
        EXPECT_EQ(enumerate().size(), 3u);
    }
    // An empty scenario is valid and still sets up a testbed, one without nodes.
    Cameras empty("");
    EXPECT_TRUE(empty.nodes().empty());
    EXPECT_TRUE(enumerate().empty());
}

} // namespace
