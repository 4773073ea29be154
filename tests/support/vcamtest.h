// Test fixture for the virtual camera. A test program runs with the device library and
// umockdev's preload library in LD_PRELOAD (vcam_add_test arranges it) and attaches the
// cameras of a scenario in its own process:
//
//     vcamtest::Cameras cameras(vcamtest::scenarioText("demo"));
//     ... code under test opens /dev/video0, udev lists it ...
//     cameras.calls();              // what the process did on the nodes
//     cameras.state("/dev/video0"); // negotiated format, streaming
//
// Works from Qt Test and from Google Test programs. Errors in setting up (library not
// preloaded, bad scenario) throw std::runtime_error with the reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace vcamtest {

// Directory of the scenario files shipped with the tests (tests/vcam/scenarios).
std::string scenarioDir();
// Path of scenario `name` in that directory.
std::string scenarioFile(const std::string &name);
// Text of scenario `name` (or of a path containing '/'); throws if it can't be read.
std::string scenarioText(const std::string &nameOrPath);

struct Frame {
    long number = -1;                 // the frame number stamped into it
    uint32_t fourcc = 0;              // V4L2 fourcc it was sent in (MJPG or YUYV)
    int width = 0;                    // size it was made at; differs from the negotiated one only
    int height = 0;                   // when the scenario injects a frame of another size
    std::vector<unsigned char> bytes; // exactly as the node delivered them
};

struct NodeState {
    uint32_t fourcc = 0; // the node's current (last negotiated) format
    int width = 0, height = 0;
    bool streaming = false;
    long frames = 0;     // frames delivered since the cameras were attached
    int openHandles = 0; // descriptors of the node open right now
    int buffers = 0;     // buffers granted at the last request (0 after freeing)
    bool unplugged = false;
};

class Cameras {
public:
    // Attaches the scenario's nodes: a umockdev testbed with their sysfs devices and udev
    // properties, and the device library configured for exactly these nodes. Relative file
    // names in the scenario are taken from baseDir. One instance may be alive at a time.
    explicit Cameras(const std::string &scenarioText, const std::string &baseDir = scenarioDir());
    // A scenario by name (under scenarioDir()) or by path.
    static Cameras fromFile(const std::string &nameOrPath);
    // Detaches: the nodes are gone (descriptors still open on them get ENODEV) and the
    // testbed is removed.
    ~Cameras();
    Cameras(const Cameras &) = delete;
    Cameras &operator=(const Cameras &) = delete;

    // The nodes plugged in now.
    std::vector<std::string> nodes() const;

    // Run-time hot-plug, as a user pulls the cable and plugs it in again: udev drops the
    // camera's nodes (a udev monitor sees "remove"), descriptors open on them get ENODEV
    // for every call, a blocked VIDIOC_DQBUF wakes with ENODEV, the node can't be opened
    // or stat'ed. unplug takes the whole camera (its metadata node too). Throws if the
    // node isn't plugged in.
    void unplug(const std::string &node);
    // Plugs a node of the scenario that is not plugged in (unplugged, or waiting for its
    // plug_after) in again as a fresh camera: udev lists it ("add"), it opens as new.
    void plug(const std::string &node);
    // Plugs in the cameras of a further scenario text, whose node numbers must be new;
    // returns their nodes. Throws with the reason on a bad scenario.
    std::vector<std::string> plugScenario(const std::string &scenarioText,
                                          const std::string &baseDir = scenarioDir());

    // Every call the process made on the nodes since attaching or clearCalls(), in order of
    // completion, one line each (format in tests/vcam/README.md), e.g.
    //   "open /dev/video0 O_RDWR", "ioctl /dev/video0 VIDIOC_S_FMT MJPG 2592x1944",
    //   "ioctl /dev/video0 VIDIOC_DQBUF -> EINVAL", "mmap /dev/video0 offset=0 length=614400",
    //   "munmap /dev/video0 offset=0 length=614400", "close /dev/video0".
    std::vector<std::string> calls() const;
    // Only the lines that start with `prefix`, e.g. "ioctl /dev/video0 VIDIOC_QBUF".
    std::vector<std::string> calls(const std::string &prefix) const;
    void clearCalls();

    // The bytes of frame `number` as `node` sent it. The latest frames of each node are
    // kept (at least the last two, up to 64 or about 96 MB); false for others.
    bool frame(const std::string &node, long number, Frame &out) const;
    NodeState state(const std::string &node) const;
    // The umockdev device description the testbed was built from.
    std::string description() const;

private:
    static void hotplugHook(void *self, const char *action, const char *description);
    UMockdevTestbed *testbed_ = nullptr;
    std::string hookError_; // why umockdev refused a device, for the constructor
};

// The frame number stamped into a frame, read back from its decoded RGB pixels (3 bytes a
// pixel; stride 0 means rows are packed). Works on the frame scaled to any size of at
// least 160x120 and after JPEG loss. -1 when no valid stamp is found.
int frameNumber(const unsigned char *rgb, int width, int height, int stride = 0);
// The same, from YUYV bytes as a node sends them.
int frameNumberYuyv(const unsigned char *yuyv, int width, int height);

// Reference decoding of a frame into packed RGB at the frame's size: JPEG (full range, as
// the camera sends it) through libjpeg-turbo, YUYV through the BT.601 limited-range
// formulas. False if it doesn't decode.
bool decodeFrame(const Frame &frame, std::vector<unsigned char> &rgb, int &width, int &height);

std::string fourccText(uint32_t fourcc);
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 |
           static_cast<uint32_t>(c) << 16 | static_cast<uint32_t>(d) << 24;
}

} // namespace vcamtest
