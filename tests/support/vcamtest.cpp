/*
 * Puts virtual cameras into the calling process and reads frames back from them. The library's C
 * functions are looked up at run time, and the camera object drives them: its constructor installs
 * a hook, then configures a scenario, and the library reports each added or removed device through
 * that hook, which edits the umockdev testbed. Queries copy the library's malloc'd results into
 * C++ values and free them. A process-wide flag admits one attached instance, and a mutex guards
 * the testbed and its error text. The free functions at the end decode frames and recover the
 * number stamped into the pixels.
 */
#include "vcamtest.h"

#include "control.h"
#include "stamp.h"
#include "testbed.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <turbojpeg.h>
#include <umockdev.h>
#include <unistd.h>

namespace vcamtest {
namespace {

// The device library's control functions, found in the preloaded library.
struct Control {
    // decltype takes each pointer's type from the declaration in control.h without referring to
    // the symbol, so the signatures can't drift apart and the program needs no link-time
    // dependency on the library.
    decltype(&vcam_configure) configure = nullptr;
    decltype(&vcam_describe) describe = nullptr;
    decltype(&vcam_nodes) nodes = nullptr;
    decltype(&vcam_calls) calls = nullptr;
    decltype(&vcam_clear_calls) clearCalls = nullptr;
    decltype(&vcam_frame) frame = nullptr;
    decltype(&vcam_state) state = nullptr;
    decltype(&vcam_free) free = nullptr;
    decltype(&vcam_set_hotplug_hook) setHotplugHook = nullptr;
    decltype(&vcam_unplug) unplug = nullptr;
    decltype(&vcam_plug) plug = nullptr;
    decltype(&vcam_plug_scenario) plugScenario = nullptr;
};

// Searches the global symbol scope, where LD_PRELOAD puts the library. A missing symbol throws
// here, so later calls through the pointers need no null check.
template <typename F> void bind(F &f, const char *name) {
    f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    if (!f)
        throw std::runtime_error(std::string("vcamtest: the virtual camera library is not "
                                             "preloaded (no ") +
                                 name +
                                 "); run the test through vcam_add_test, or with "
                                 "LD_PRELOAD=<libvcam.so>:<libumockdev-preload.so.0>");
}

// Resolves the table on first use. If a lookup throws, the static stays uninitialised and the next
// call tries again.
const Control &control() {
    static const Control c = [] {
        Control c;
        bind(c.configure, "vcam_configure");
        bind(c.describe, "vcam_describe");
        bind(c.nodes, "vcam_nodes");
        bind(c.calls, "vcam_calls");
        bind(c.clearCalls, "vcam_clear_calls");
        bind(c.frame, "vcam_frame");
        bind(c.state, "vcam_state");
        bind(c.free, "vcam_free");
        bind(c.setHotplugHook, "vcam_set_hotplug_hook");
        bind(c.unplug, "vcam_unplug");
        bind(c.plug, "vcam_plug");
        bind(c.plugScenario, "vcam_plug_scenario");
        return c;
    }();
    return c;
}

// Takes a malloc'd text from the library.
std::string take(char *text) {
    if (!text)
        throw std::runtime_error("vcamtest: out of memory");
    std::string s(text);
    control().free(text);
    return s;
}

// Drops empty pieces, so an empty text gives an empty list and a trailing separator adds nothing.
std::vector<std::string> splitWords(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(s);
    while (std::getline(in, piece, sep))
        if (!piece.empty())
            out.push_back(piece);
    return out;
}

// True while an instance is attached. The constructor claims it and gives it back if it fails
// later; the destructor clears it.
std::atomic<bool> alive{false};
// The testbed is changed from the library's hot-plug thread as well as the test's.
std::mutex testbedMutex;

// Reads the stamp through a luminance sampler lum(x, y).
template <typename Lum> int readStamp(int width, int height, Lum lum) {
    // Returns the stamped number, or -1 if the image is too small, the contrast too low, or the
    // parity or end cell wrong.
    if (width < 16 || height < 16)
        return -1;
    int y0, y1;
    vcam::stamp::rowSpan(height, y0, y1);
    double level[vcam::stamp::cells];
    for (int c = 0; c < vcam::stamp::cells; ++c) {
        int x0, x1;
        vcam::stamp::cellSpan(width, c, x0, x1);
        // The middle half of the cell, away from edges blurred by scaling and JPEG.
        const int qx = std::max(0, (x1 - x0) / 4), qy = std::max(0, (y1 - y0) / 4);
        double sum = 0;
        int n = 0;
        // The max() keeps at least one row and column when a cell is tiny. A cell 20 pixels wide
        // is sampled over its middle 10; one spanning 3 to 4 still yields column 3.
        for (int y = y0 + qy; y < std::max(y0 + qy + 1, y1 - qy) && y < height; ++y)
            for (int x = x0 + qx; x < std::max(x0 + qx + 1, x1 - qx) && x < width; ++x) {
                sum += lum(x, y);
                ++n;
            }
        level[c] = n ? sum / n : 0;
    }
    // The first two cells are a white and a black reference, so the threshold adapts to the
    // image's own levels: 235 and 16 give 125.5. Less than 60 between them counts as no stamp.
    const double white = level[0], black = level[1];
    if (white - black < 60)
        return -1;
    const double threshold = (white + black) / 2;
    long value = 0;
    int ones = 0;
    // Bits are read most significant first: cells 1, 0, 1 at the end of the number add up to 5.
    for (int b = 0; b < vcam::stamp::bits; ++b) {
        const bool one = level[2 + b] > threshold;
        value = value << 1 | (one ? 1 : 0);
        ones += one;
    }
    // The parity cell is white when the count of one bits is odd, and the last cell must be black.
    // Both checks reject picture content that merely resembles a stamp.
    const bool parity = level[2 + vcam::stamp::bits] > threshold;
    const bool endBlack = level[vcam::stamp::cells - 1] < threshold;
    if (parity != ((ones & 1) != 0) || !endBlack)
        return -1;
    return static_cast<int>(value);
}

unsigned char clamp255(double v) {
    return static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::round(v))));
}

} // namespace

std::string scenarioDir() {
    return VCAMTEST_SCENARIO_DIR;
}

std::string scenarioFile(const std::string &name) {
    return scenarioDir() + "/" + name;
}

std::string scenarioText(const std::string &nameOrPath) {
    const std::string path =
        nameOrPath.find('/') == std::string::npos ? scenarioFile(nameOrPath) : nameOrPath;
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("vcamtest: cannot read scenario " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string fourccText(uint32_t f) {
    std::string s;
    // The first character sits in the lowest byte, so 0x47504A4D reads "MJPG".
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((f >> (8 * i)) & 0xff);
    return s;
}

Cameras::Cameras(const std::string &scenarioText, const std::string &baseDir) {
    const Control &c = control();
    // control() has already proved that the camera library is loaded; this checks for the other
    // preload by its name in the environment.
    const char *preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "libumockdev-preload"))
        throw std::runtime_error("vcamtest: umockdev's preload library is not loaded; "
                                 "LD_PRELOAD needs <libvcam.so>:<libumockdev-preload.so.0>");
    // exchange() tests and claims in one step, so two threads can't both get through.
    if (alive.exchange(true))
        throw std::runtime_error("vcamtest: another Cameras is still attached");
    // The library adds the cameras through the hook, before any timed plugging starts.
    testbed_ = umockdev_testbed_new();
    // Must come before configure(), which reports the scenario's devices through this hook.
    c.setHotplugHook(&Cameras::hotplugHook, this);
    char error[512] = "";
    const bool parsed =
        c.configure(scenarioText.c_str(), baseDir.c_str(), error, sizeof error) == 0;
    std::string refused;
    {
        // The hook may write the error from the library's thread, so it is read under the same
        // lock.
        std::lock_guard<std::mutex> lk(testbedMutex);
        refused = hookError_;
    }
    if (parsed && refused.empty())
        return;
    // A throwing constructor runs no destructor, so the attachment is undone by hand. The hook is
    // cleared before the testbed it uses is released.
    c.configure("", "", nullptr, 0);
    c.setHotplugHook(nullptr, nullptr);
    g_object_unref(testbed_);
    alive = false;
    if (!parsed)
        throw std::runtime_error(std::string("vcamtest: bad scenario: ") + error);
    throw std::runtime_error("vcamtest: umockdev refused the devices: " + refused);
}

// A static function because the library takes a plain function pointer; self is the instance given
// to setHotplugHook().
void Cameras::hotplugHook(void *self, const char *action, const char *description) {
    auto *cameras = static_cast<Cameras *>(self);
    std::lock_guard<std::mutex> lk(testbedMutex);
    vcam::applyHotplug(cameras->testbed_, action, description, cameras->hookError_);
}

void Cameras::unplug(const std::string &node) {
    if (control().unplug(node.c_str()) != 0)
        throw std::runtime_error("vcamtest: " + node + " is not plugged in");
}

void Cameras::plug(const std::string &node) {
    if (control().plug(node.c_str()) != 0)
        throw std::runtime_error("vcamtest: " + node + " is plugged in already, or unknown");
}

std::vector<std::string> Cameras::plugScenario(const std::string &scenarioText,
                                               const std::string &baseDir) {
    // The new nodes are found by comparing the lists before and after: /dev/video0, then
    // /dev/video0 and /dev/video2, returns /dev/video2.
    const auto before = nodes();
    char error[512] = "";
    if (control().plugScenario(scenarioText.c_str(), baseDir.c_str(), error, sizeof error) != 0)
        throw std::runtime_error(std::string("vcamtest: cannot plug in: ") + error);
    std::vector<std::string> added;
    for (const auto &n : nodes())
        if (std::find(before.begin(), before.end(), n) == before.end())
            added.push_back(n);
    return added;
}

Cameras Cameras::fromFile(const std::string &nameOrPath) {
    const std::string path =
        nameOrPath.find('/') == std::string::npos ? scenarioFile(nameOrPath) : nameOrPath;
    const auto slash = path.rfind('/');
    // The object is built directly in the caller's storage. That matters because the constructor
    // registers its own address with the hook.
    return Cameras(scenarioText(path), path.substr(0, slash));
}

Cameras::~Cameras() {
    // Same order as the constructor's failure path; the flag is cleared last, so a new instance
    // can't attach halfway through.
    control().configure("", "", nullptr, 0);
    control().setHotplugHook(nullptr, nullptr);
    if (testbed_)
        g_object_unref(testbed_);
    alive = false;
}

std::vector<std::string> Cameras::nodes() const {
    return splitWords(take(control().nodes()), ' ');
}

std::vector<std::string> Cameras::calls() const {
    return splitWords(take(control().calls()), '\n');
}

std::vector<std::string> Cameras::calls(const std::string &prefix) const {
    std::vector<std::string> out;
    // A line shorter than the prefix doesn't match, and an empty prefix matches every line.
    for (auto &line : calls())
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(std::move(line));
    return out;
}

void Cameras::clearCalls() {
    control().clearCalls();
}

bool Cameras::frame(const std::string &node, long number, Frame &out) const {
    vcam_frame_info info{};
    unsigned char *data = nullptr;
    size_t size = 0;
    // On failure the caller's frame is left unchanged.
    if (control().frame(node.c_str(), number, &info, &data, &size) != 0)
        return false;
    out.number = info.number;
    out.fourcc = info.fourcc;
    out.width = info.width;
    out.height = info.height;
    out.bytes.assign(data, data + size);
    control().free(data);
    return true;
}

NodeState Cameras::state(const std::string &node) const {
    vcam_node_state s{};
    if (control().state(node.c_str(), &s) != 0)
        throw std::runtime_error("vcamtest: no node " + node);
    NodeState out;
    out.fourcc = s.fourcc;
    out.width = s.width;
    out.height = s.height;
    out.streaming = s.streaming != 0;
    out.frames = s.frames;
    out.openHandles = s.open_handles;
    out.buffers = s.buffers;
    out.unplugged = s.unplugged != 0;
    return out;
}

std::string Cameras::description() const {
    return take(control().describe());
}

int frameNumber(const unsigned char *rgb, int width, int height, int stride) {
    if (!rgb)
        return -1;
    // With no positive stride, rows are taken as packed: 640 pixels make 1920 bytes.
    const size_t rowBytes =
        stride > 0 ? static_cast<size_t>(stride) : static_cast<size_t>(width) * 3;
    return readStamp(width, height, [&](int x, int y) {
        const unsigned char *p =
            rgb + static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) * 3;
        // Luma weights for red, green and blue; they sum to 1, so white stays 255.
        return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    });
}

int frameNumberYuyv(const unsigned char *yuyv, int width, int height) {
    if (!yuyv)
        return -1;
    return readStamp(width, height, [&](int x, int y) {
        // Luma is the first of each pixel's two bytes, so pixel 3 of row 0 is byte 6. Chroma isn't
        // needed to read the stamp.
        return static_cast<double>(yuyv[(static_cast<size_t>(y) * width + x) * 2]);
    });
}

bool decodeFrame(const Frame &frame, std::vector<unsigned char> &rgb, int &width, int &height) {
    // Any other fourcc is handed to the JPEG decoder below.
    if (frame.fourcc == fourcc('Y', 'U', 'Y', 'V')) {
        width = frame.width;
        height = frame.height;
        const size_t pixels = static_cast<size_t>(width) * height;
        if (frame.bytes.size() < pixels * 2)
            return false;
        rgb.resize(pixels * 3);
        for (size_t i = 0; i < pixels; ++i) {
            // Two neighbouring pixels share one U and one V in a four-byte group. Pixel 5 takes
            // its luma from byte 10 and its chroma from the group at byte 8, so U is byte 9 and V
            // byte 11.
            const unsigned char *q = &frame.bytes[(i & ~size_t{1}) * 2];
            // Stretches limited-range luma: 16 becomes 0 and 235 about 255. U and V are centred on
            // 128, which means no colour.
            const double y = 1.164 * (frame.bytes[i * 2] - 16);
            const double u = q[1] - 128.0, v = q[3] - 128.0;
            rgb[i * 3] = clamp255(y + 1.596 * v);
            rgb[i * 3 + 1] = clamp255(y - 0.392 * u - 0.813 * v);
            rgb[i * 3 + 2] = clamp255(y + 2.017 * u);
        }
        return true;
    }
    // The deleter destroys the decompressor on every return path.
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    int sub = 0, cs = 0;
    if (!tj || tjDecompressHeader3(tj.get(), frame.bytes.data(), frame.bytes.size(), &width,
                                   &height, &sub, &cs) != 0)
        return false;
    rgb.resize(static_cast<size_t>(width) * height * 3);
    // The header's own size is passed, so nothing is scaled, and pitch 0 means packed rows,
    // matching the buffer sized above.
    return tjDecompress2(tj.get(), frame.bytes.data(), frame.bytes.size(), rgb.data(), width, 0,
                         height, TJPF_RGB, 0) == 0;
}

} // namespace vcamtest
