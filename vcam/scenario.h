// The scenario: which virtual camera nodes exist and how each behaves. Parsed once from
// the line-based text format documented in tests/vcam/README.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcam {

struct FrameSize {
    int width = 0;
    int height = 0;
};

// One pixel format of a node, with its frame sizes in driver order (duplicates kept), or a
// single stepwise range.
struct Format {
    uint32_t fourcc = 0;
    std::vector<FrameSize> sizes;
    bool stepwise = false;
    FrameSize min, max, step;
};

enum class Kind { Capture, Metadata };
enum class Source { Scene, Pattern, Files };
enum class FrameFault { None, Corrupt, Truncated, Grey, Oversized, Size, Error };

struct IoctlFault {
    std::string name; // e.g. "VIDIOC_S_FMT"
    int error = 0;
    int nth = 0; // fail only the nth call (1-based); 0 fails every call
};

struct FrameFaultRule {
    long first = 0, last = 0; // frame numbers, inclusive; last < 0 means open-ended
    FrameFault kind = FrameFault::None;
    FrameSize size; // for FrameFault::Size
};

// The frame rates a format offers at one size (or at every size), fastest first.
struct RateRule {
    uint32_t fourcc = 0;
    bool anySize = false;
    FrameSize size;
    std::vector<int> fps;
};

// The photograph-like look's desk, room light and page, in the order of the plugin's
// constants (photoplugin.h).
enum class Desk { LightWood, DarkWood, Pink, Grey, Black, Cluttered };
enum class Light { Even, LampLeft, DarkHalf, Vignette, Shade, Spot };
enum class Content { Text, DenseText, Table, DarkPhoto, ColourHeader, Receipt };

struct SceneParams {
    double tilt = 8.0;   // degrees the page is turned at rest
    double turn = 3.0;   // amplitude of the slow turning, degrees
    double drift = 0.03; // amplitude of the slow sideways motion, fraction of the width
    double period = 8.0; // seconds for one back-and-forth cycle
    int poses = 12;      // distinct poses rendered (and cached) per cycle half
    // The photograph-like look (textured desk, room light, blur and noise), drawn by the
    // plugin, when any of desk, light or content is given; the plain page otherwise.
    bool photo = false;
    Desk desk = Desk::DarkWood;
    Light light = Light::Even;
    Content content = Content::Text;
    bool shadow = false;    // a soft shadow across the page (photo look only)
    double perspective = 0; // the page's far edge this share of its width shorter, 0 to 0.1
};

struct Node {
    int number = 0; // /dev/video<number>
    Kind kind = Kind::Capture;
    bool hasUsb = false;
    std::string vendor, product; // four hex digits each
    std::string usbPort;         // e.g. "1-1"; nodes sharing it sit on one USB device
    std::string driver = "uvcvideo";
    std::string card = "Virtual Camera";
    std::string busInfo;
    uint32_t version = (6u << 16) | (1u << 8);
    int fps = 15;
    std::vector<RateRule> rates; // the first rule that matches a format and size holds
    int buffers = 0;             // granted on every request; 0 grants what is asked (2..32)
    std::vector<Format> formats;
    Source source = Source::Scene;
    std::vector<std::string> files;
    SceneParams scene;
    int quality = 85;
    bool huffman = true;
    int extraneous = 0; // bytes of zeros before the scan's marker in every MJPEG frame
    std::vector<std::pair<std::string, std::string>> udev; // extra or overriding properties

    int openError = 0;
    int openNth = 0;
    int mmapError = 0; // mapping a buffer fails with this errno
    int mmapNth = 0;
    std::vector<IoctlFault> ioctlFaults;
    long badIndexFrame = -1; // frame whose dequeue reports badIndex instead of its buffer
    int badIndex = 0;
    long unplugAfter = -1;       // frames delivered before the node is unplugged
    double unplugAfterTime = -1; // seconds after attaching when the node is unplugged
    double plugAfterTime = -1;   // seconds after attaching when the node is plugged (in again)
    long stallAfter = -1;
    std::vector<FrameFaultRule> frameFaults;

    std::string path() const { return "/dev/video" + std::to_string(number); }
    // Whether the node is there when the scenario is attached.
    bool presentAtStart() const {
        return plugAfterTime < 0 || (unplugAfterTime >= 0 && unplugAfterTime < plugAfterTime);
    }
    // The frame rates offered for a format and size, fastest first (the first is chosen
    // when the format is set).
    std::vector<int> ratesFor(uint32_t fourcc, int width, int height) const;
    // The frame fault for frame number n, or None.
    const FrameFaultRule *frameFault(long n) const;
};

struct Scenario {
    std::vector<Node> nodes;
};

// Parses a scenario text. Relative file names of a "source = files" line are taken relative
// to baseDir. On error returns false and sets error to "line N: what".
bool parseScenario(const std::string &text, const std::string &baseDir, Scenario &out,
                   std::string &error);

// The umockdev device description (the format umockdev-run -d and
// umockdev_testbed_add_from_string read) of the scenario's nodes and their parents.
std::string umockdevDescription(const Scenario &scenario);

// Whether two nodes belong to one camera (a USB device), which is plugged in and out whole.
bool sameCamera(const Node &a, const Node &b);

// Errno names and values as the scenario writes them ("EIO" or "5").
int errnoFromName(const std::string &name);
const char *errnoName(int error);

std::string fourccText(uint32_t fourcc);

} // namespace vcam
