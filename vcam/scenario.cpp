/*
 * Turns the text of a scenario into a list of virtual video nodes and describes those nodes to
 * other code. parseScenario cuts the text into sections and key = value lines, setKey checks each
 * value with the small converters before it and stores it in the current node, and a last pass
 * fills in defaults that depend on several keys. The first bad line ends the parse with a message.
 * umockdevDescription prints the parsed nodes as umockdev device records and relies on the ports
 * that the last pass filled in. The lookups for rates, frame faults and errno names scan in order
 * and take the first match.
 */
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace vcam {
namespace {

// Searched in both directions, by name in errnoFromName and by value in errnoName. An error that
// has no row here can still be given in a scenario by its number.
const std::pair<const char *, int> errnoTable[] = {
    {"EPERM", EPERM},         {"ENOENT", ENOENT},   {"EINTR", EINTR},         {"EIO", EIO},
    {"ENXIO", ENXIO},         {"E2BIG", E2BIG},     {"EBADF", EBADF},         {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},       {"EACCES", EACCES},   {"EFAULT", EFAULT},       {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},       {"ENODEV", ENODEV},   {"EINVAL", EINVAL},       {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},       {"ENOTTY", ENOTTY},   {"ENOSPC", ENOSPC},       {"EPIPE", EPIPE},
    {"ERANGE", ERANGE},       {"ENOSYS", ENOSYS},   {"ETIMEDOUT", ETIMEDOUT}, {"EPROTO", EPROTO},
    {"EOVERFLOW", EOVERFLOW}, {"ENOBUFS", ENOBUFS}, {"ENOTSUP", ENOTSUP},
};

std::string trim(const std::string &s) {
    const auto b = s.find_first_not_of(" \t\r");
    // Blank text has to leave here, because substr would throw if it were given npos as its start.
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Accepts decimal text only if strtol consumes it to the end, so "12x" fails. out is written only
// on success.
bool toLong(const std::string &s, long &out) {
    if (s.empty())
        return false;
    char *end = nullptr;
    // strtol reports overflow only through errno and does not reset it, so an old value would
    // otherwise make a good number fail.
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

// The range is tested while the value is still a long, so the cast to int cannot cut off digits.
// Both bounds are included.
bool toInt(const std::string &s, int &out, int lo, int hi) {
    long v = 0;
    if (!toLong(s, v) || v < lo || v > hi)
        return false;
    out = static_cast<int>(v);
    return true;
}

bool toDouble(const std::string &s, double &out) {
    // strtod on empty text stops at once at the terminator, which the last test would take for a
    // complete number.
    if (s.empty())
        return false;
    char *end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return *end == '\0';
}

// Splits at the first 'x': "640x480" gives 640 and 480, while "640x480x2" fails because "480x2" is
// no number. The width may already be stored when the height fails, so out counts only after a
// true result.
bool toSize(const std::string &s, FrameSize &out) {
    const auto x = s.find('x');
    if (x == std::string::npos)
        return false;
    return toInt(s.substr(0, x), out.width, 1, 16384) &&
           toInt(s.substr(x + 1), out.height, 1, 16384);
}

// "2.5s", "300ms": seconds.
bool toSeconds(const std::string &s, double &out) {
    // "ms" is tested first because it also ends in 's'. With "300ms" two characters are cut off
    // and 300 becomes 0.3; with "2.5s" one is cut off and 2.5 stays. A number without a unit is
    // refused.
    const bool ms = s.size() > 2 && s.compare(s.size() - 2, 2, "ms") == 0;
    const bool sec = !ms && s.size() > 1 && s.back() == 's';
    if (!ms && !sec)
        return false;
    // The limit applies to the number as written, before milliseconds are converted, so the
    // longest time in ms is 1000 seconds.
    if (!toDouble(s.substr(0, s.size() - (ms ? 2 : 1)), out) || out < 0 || out > 1e6)
        return false;
    if (ms)
        out /= 1000;
    return true;
}

// The digits are checked but kept as text, since leading zeros belong to the USB ids that are
// printed later.
bool isHex4(const std::string &s) {
    if (s.size() != 4)
        return false;
    for (const char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A value out of a list of names, its position in the list: the enum's value.
template <typename E, size_t N>
bool toNamed(const std::string &s, const char *const (&names)[N], E &out) {
    for (size_t i = 0; i < N; ++i)
        if (s == names[i]) {
            out = static_cast<E>(i);
            return true;
        }
    return false;
}

// The order of these three lists is part of their meaning, because toNamed turns a position into
// the value: "pink" is 2. It has to stay in step with the order given for vcam_photo_params.
const char *const deskNames[] = {"light_wood", "dark_wood", "pink", "grey", "black", "cluttered"};
const char *const lightNames[] = {"even", "lamp_left", "dark_half", "vignette", "shade", "spot"};
const char *const contentNames[] = {"text",       "dense_text",    "table",
                                    "dark_photo", "colour_header", "receipt"};

// Reads the words of a format line: the code, then either discrete sizes or a single stepwise
// range. Results are added to f as they are read, so f is of use only when true is returned.
bool parseFormat(const std::vector<std::string> &w, Format &f, std::string &error) {
    if (w.empty() || w[0].size() != 4) {
        error = "format needs a four-character code first";
        return false;
    }
    // The first character goes into the lowest byte, as V4L2 packs its codes: "YUYV" becomes
    // 0x56595559. fourccText unpacks in the same order.
    f.fourcc = static_cast<uint32_t>(w[0][0]) | static_cast<uint32_t>(w[0][1]) << 8 |
               static_cast<uint32_t>(w[0][2]) << 16 | static_cast<uint32_t>(w[0][3]) << 24;
    for (size_t i = 1; i < w.size(); ++i) {
        // A dash marks a stepwise range, as a discrete size has none.
        const auto dash = w[i].find('-');
        if (dash == std::string::npos) {
            FrameSize s;
            if (!toSize(w[i], s)) {
                error = "bad frame size '" + w[i] + "'";
                return false;
            }
            f.sizes.push_back(s);
            continue;
        }
        // MINxMIN-MAXxMAX/STEPxSTEP
        const auto slash = w[i].find('/');
        // In "16x16-1920x1080/8x2" the dash is at 5 and the slash at 15, so the middle part is the
        // 9 characters from position 6. A minimum equal to the maximum is allowed.
        if (slash == std::string::npos || !toSize(w[i].substr(0, dash), f.min) ||
            !toSize(w[i].substr(dash + 1, slash - dash - 1), f.max) ||
            !toSize(w[i].substr(slash + 1), f.step) || f.min.width > f.max.width ||
            f.min.height > f.max.height) {
            error = "bad stepwise range '" + w[i] + "'";
            return false;
        }
        f.stepwise = true;
    }
    // Checked after the loop because the range and the sizes may come in either order. Two words
    // means the code and the range, which also rules out a second range overwriting the first.
    if (f.stepwise && (!f.sizes.empty() || w.size() != 2)) {
        error = "a stepwise format has exactly one range and no discrete sizes";
        return false;
    }
    return true;
}

// Frames count from 0 and both ends are included. "4" gives 4 to 4, "3-7" gives 3 to 7, "5+" gives
// 5 to -1 and "*" gives 0 to -1, where a last of -1 means no end, as frameFault reads it.
bool parseFrameRange(const std::string &s, FrameFaultRule &r) {
    if (s == "*") {
        r.first = 0;
        r.last = -1;
        return true;
    }
    if (!s.empty() && s.back() == '+') {
        r.last = -1;
        return toLong(s.substr(0, s.size() - 1), r.first) && r.first >= 0;
    }
    const auto dash = s.find('-');
    if (dash == std::string::npos) {
        if (!toLong(s, r.first) || r.first < 0)
            return false;
        r.last = r.first;
        return true;
    }
    // A leading minus cannot pass for a negative frame: in "-3" the part before the dash is empty,
    // which toLong refuses.
    return toLong(s.substr(0, dash), r.first) && toLong(s.substr(dash + 1), r.last) &&
           r.first >= 0 && r.last >= r.first;
}

bool parseYesNo(const std::string &v, bool &out) {
    if (v == "yes" || v == "true" || v == "1")
        out = true;
    else if (v == "no" || v == "false" || v == "0")
        out = false;
    else
        return false;
    return true;
}

// Each part must fit in a byte because it gets 8 bits of the result: "6.1.0" becomes 6 << 16 | 1
// << 8 | 0, which is 393472.
bool parseVersion(const std::string &v, uint32_t &out) {
    int a = 0, b = 0, c = 0;
    std::istringstream in(v);
    char d1 = 0, d2 = 0;
    if (!(in >> a >> d1 >> b >> d2 >> c) || d1 != '.' || d2 != '.' || a < 0 || a > 255 || b < 0 ||
        b > 255 || c < 0 || c > 255)
        return false;
    out = static_cast<uint32_t>(a) << 16 | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c);
    return true;
}

// One key of a node section; returns false with error set for a bad value or key.
bool setKey(Node &n, const std::string &key, const std::string &value, const std::string &baseDir,
            std::string &error) {
    const auto w = words(value);
    // Always returns false, so that a branch can set the message and leave in one statement.
    auto bad = [&] {
        error = "bad value for " + key + ": '" + value + "'";
        return false;
    };
    if (key == "usb") {
        const auto colon = value.find(':');
        if (colon == std::string::npos)
            return bad();
        n.vendor = value.substr(0, colon);
        n.product = value.substr(colon + 1);
        if (!isHex4(n.vendor) || !isHex4(n.product))
            return bad();
        n.hasUsb = true;
    } else if (key == "usb_port") {
        // The port becomes part of a device path in umockdevDescription, where a slash would add a
        // level.
        if (value.empty() || value.find_first_of(" /") != std::string::npos)
            return bad();
        n.usbPort = value;
    } else if (key == "kind") {
        if (value == "capture")
            n.kind = Kind::Capture;
        else if (value == "metadata")
            n.kind = Kind::Metadata;
        else
            return bad();
    } else if (key == "driver") {
        n.driver = value;
    } else if (key == "card") {
        n.card = value;
    } else if (key == "bus_info") {
        n.busInfo = value;
    } else if (key == "version") {
        if (!parseVersion(value, n.version))
            return bad();
    } else if (key == "fps") {
        if (!toInt(value, n.fps, 1, 240))
            return bad();
    } else if (key == "rate") {
        // FOURCC WxH|* FPS...
        RateRule r;
        Format f;
        std::string ignored;
        // Only the code is handed to parseFormat, to reuse its check and packing. Its message is
        // dropped because bad() names the whole value.
        if (w.size() < 3 || !parseFormat({w[0]}, f, ignored))
            return bad();
        r.fourcc = f.fourcc;
        r.anySize = w[1] == "*";
        if (!r.anySize && !toSize(w[1], r.size))
            return bad();
        for (size_t i = 2; i < w.size(); ++i) {
            int fps = 0;
            if (!toInt(w[i], fps, 1, 240))
                return bad();
            r.fps.push_back(fps);
        }
        // Sorting through reverse iterators puts the highest rate first, and it also brings equal
        // rates together, which unique needs: "15 30 30" ends as 30, 15.
        std::sort(r.fps.rbegin(), r.fps.rend());
        r.fps.erase(std::unique(r.fps.begin(), r.fps.end()), r.fps.end());
        n.rates.push_back(r);
    } else if (key == "buffers") {
        if (!toInt(value, n.buffers, 1, 32))
            return bad();
    } else if (key == "format") {
        Format f;
        // Unlike the other keys, this one passes on the message of parseFormat, which says which
        // word was wrong.
        if (!parseFormat(w, f, error))
            return false;
        n.formats.push_back(f);
    } else if (key == "source") {
        if (w.empty())
            return bad();
        if (w[0] == "scene" && w.size() == 1)
            n.source = Source::Scene;
        else if (w[0] == "pattern" && w.size() == 1)
            n.source = Source::Pattern;
        else if (w[0] == "files" && w.size() > 1) {
            n.source = Source::Files;
            // Relative paths are taken from baseDir: with "/srv/cam", "a.jpg" becomes
            // "/srv/cam/a.jpg". An empty baseDir leaves them as written. A further files line adds
            // to the list.
            for (size_t i = 1; i < w.size(); ++i)
                n.files.push_back(w[i][0] == '/' || baseDir.empty() ? w[i] : baseDir + "/" + w[i]);
        } else
            return bad();
    } else if (key == "scene.tilt") {
        if (!toDouble(value, n.scene.tilt))
            return bad();
    } else if (key == "scene.turn") {
        if (!toDouble(value, n.scene.turn))
            return bad();
    } else if (key == "scene.drift") {
        if (!toDouble(value, n.scene.drift))
            return bad();
    } else if (key == "scene.period") {
        if (!toDouble(value, n.scene.period) || n.scene.period <= 0)
            return bad();
    } else if (key == "scene.poses") {
        if (!toInt(value, n.scene.poses, 1, 64))
            return bad();
    } else if (key == "scene.desk") {
        if (!toNamed(value, deskNames, n.scene.desk))
            return bad();
        // Naming a desk, a light or a content is what selects the photograph-like scene; the
        // shadow and perspective keys alone do not.
        n.scene.photo = true;
    } else if (key == "scene.light") {
        if (!toNamed(value, lightNames, n.scene.light))
            return bad();
        n.scene.photo = true;
    } else if (key == "scene.content") {
        if (!toNamed(value, contentNames, n.scene.content))
            return bad();
        n.scene.photo = true;
    } else if (key == "scene.shadow") {
        if (!parseYesNo(value, n.scene.shadow))
            return bad();
    } else if (key == "scene.perspective") {
        // Written as a negated comparison so that NaN, which strtod accepts and which fails every
        // comparison, is refused too.
        if (!toDouble(value, n.scene.perspective) || !(n.scene.perspective >= 0) ||
            n.scene.perspective > 0.1)
            return bad();
    } else if (key == "jpeg.quality") {
        if (!toInt(value, n.quality, 1, 100))
            return bad();
    } else if (key == "jpeg.huffman") {
        if (!parseYesNo(value, n.huffman))
            return bad();
    } else if (key == "jpeg.extraneous") {
        if (!toInt(value, n.extraneous, 0, 4096))
            return bad();
    } else if (key.compare(0, 5, "udev.") == 0 && key.size() > 5) {
        n.udev.emplace_back(key.substr(5), value);
    } else if (key == "fault.open") {
        // errnoFromName gives -1 for an unknown name, hence the test for a positive result. The
        // optional second word is a count from 1, as in "EBUSY 3"; without it openNth keeps its
        // default.
        if (w.empty() || w.size() > 2 || (n.openError = errnoFromName(w[0])) <= 0)
            return bad();
        if (w.size() == 2 && !toInt(w[1], n.openNth, 1, 1 << 30))
            return bad();
    } else if (key == "fault.mmap") {
        if (w.empty() || w.size() > 2 || (n.mmapError = errnoFromName(w[0])) <= 0)
            return bad();
        if (w.size() == 2 && !toInt(w[1], n.mmapNth, 1, 1 << 30))
            return bad();
    } else if (key == "fault.ioctl") {
        IoctlFault f;
        if (w.size() < 2 || w.size() > 3 || w[0].compare(0, 7, "VIDIOC_") != 0 ||
            (f.error = errnoFromName(w[1])) <= 0)
            return bad();
        if (w.size() == 3 && !toInt(w[2], f.nth, 1, 1 << 30))
            return bad();
        f.name = w[0];
        n.ioctlFaults.push_back(f);
    } else if (key == "fault.dqbuf_index") {
        // The index to report comes first and the frame second. With "99 5", dequeue hands out
        // index 99 for the frame numbered 5, counted from 0.
        if (w.size() != 2 || !toInt(w[0], n.badIndex, 0, 1 << 30) ||
            !toLong(w[1], n.badIndexFrame) || n.badIndexFrame < 0)
            return bad();
    } else if (key == "fault.unplug_after") {
        // The producer compares this with the number of frames delivered, so 0 unplugs the node
        // before its first frame.
        if (!toLong(value, n.unplugAfter) || n.unplugAfter < 0)
            return bad();
    } else if (key == "unplug_after") {
        // "2.5s" after attaching, or "N frames" delivered.
        if (w.size() == 2 && w[1] == "frames") {
            // "120 frames" sets the same field as fault.unplug_after = 120, so the later of the
            // two lines wins. A time goes into a field of its own.
            if (!toLong(w[0], n.unplugAfter) || n.unplugAfter < 0)
                return bad();
        } else if (w.size() != 1 || !toSeconds(w[0], n.unplugAfterTime)) {
            return bad();
        }
    } else if (key == "plug_after") {
        if (w.size() != 1 || !toSeconds(w[0], n.plugAfterTime))
            return bad();
    } else if (key == "fault.stall_after") {
        // With 0 the producer counts as stalled from the start and delivers nothing.
        if (!toLong(value, n.stallAfter) || n.stallAfter < 0)
            return bad();
    } else if (key == "fault.frame") {
        FrameFaultRule r;
        if (w.size() < 2 || !parseFrameRange(w[0], r))
            return bad();
        static const std::map<std::string, FrameFault> kinds = {
            {"corrupt", FrameFault::Corrupt}, {"truncated", FrameFault::Truncated},
            {"grey", FrameFault::Grey},       {"oversized", FrameFault::Oversized},
            {"size", FrameFault::Size},       {"error", FrameFault::Error}};
        const auto k = kinds.find(w[1]);
        if (k == kinds.end())
            return bad();
        r.kind = k->second;
        // Only the size fault takes a third word, as in "3-7 size 640x480". An extra word after
        // another kind is an error rather than being ignored.
        if (r.kind == FrameFault::Size) {
            if (w.size() != 3 || !toSize(w[2], r.size))
                return bad();
        } else if (w.size() != 2) {
            return bad();
        }
        n.frameFaults.push_back(r);
    } else {
        error = "unknown key '" + key + "'";
        return false;
    }
    return true;
}

} // namespace

// The first matching rule wins, so a "*" rule placed before an exact size for the same code hides
// it. Without a match the node's single fps is the only rate.
std::vector<int> Node::ratesFor(uint32_t fourcc, int width, int height) const {
    for (const auto &r : rates)
        if (r.fourcc == fourcc && (r.anySize || (r.size.width == width && r.size.height == height)))
            return r.fps;
    return {fps};
}

// Nodes on one USB port belong to one camera, such as a capture node and its metadata node. The
// port is compared only if both are USB, since parseScenario gives other nodes a port as well.
bool sameCamera(const Node &a, const Node &b) {
    return a.number == b.number || (a.hasUsb && b.hasUsb && a.usbPort == b.usbPort);
}

// Where ranges overlap, the rule written first applies. The pointer refers into frameFaults, so it
// is valid only while that list stays unchanged.
const FrameFaultRule *Node::frameFault(long n) const {
    for (const auto &r : frameFaults)
        if (n >= r.first && (r.last < 0 || n <= r.last))
            return &r;
    return nullptr;
}

int errnoFromName(const std::string &name) {
    for (const auto &e : errnoTable)
        if (name == e.first)
            return e.second;
    int v = 0;
    // Plain numbers from 1 to 4095 are accepted too, so success is always positive and -1 cannot
    // be mistaken for an error number.
    return toInt(name, v, 1, 4095) ? v : -1;
}

const char *errnoName(int error) {
    for (const auto &e : errnoTable)
        if (e.second == error)
            return e.first;
    return nullptr;
}

std::string fourccText(uint32_t fourcc) {
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((fourcc >> (8 * i)) & 0xff);
    return s;
}

// Clears out before reading, so nothing remains from an earlier parse. After a failure it may hold
// the nodes read so far, and the caller should go by the result.
bool parseScenario(const std::string &text, const std::string &baseDir, Scenario &out,
                   std::string &error) {
    out = Scenario{};
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    std::set<int> numbers;
    Node *current = nullptr;
    auto fail = [&](const std::string &what) {
        error = "line " + std::to_string(lineNo) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        // A '#' starts a comment anywhere in a line, so a value cannot contain one.
        const auto hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = trim(line);
        if (line.empty())
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                return fail("section header needs a closing ']'");
            const std::string name = trim(line.substr(1, line.size() - 2));
            int number = 0;
            if (name.compare(0, 5, "video") != 0 || !toInt(name.substr(5), number, 0, 255))
                return fail("a section is named after its node, video0 to video255");
            // Compared by number rather than by text, so [video1] and [video01] count as the same
            // node.
            if (!numbers.insert(number).second)
                return fail("node " + name + " appears twice");
            out.nodes.emplace_back();
            // Taken anew for each section, because adding a node may move the vector's elements
            // and leave the old pointer dangling.
            current = &out.nodes.back();
            current->number = number;
            continue;
        }
        // The split is at the first '=', so a value may contain further ones.
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            return fail("expected 'key = value'");
        if (!current)
            return fail("a key before the first [videoN] section");
        std::string what;
        if (!setKey(*current, trim(line.substr(0, eq)), trim(line.substr(eq + 1)), baseDir, what))
            return fail(what);
    }
    // Runs after all lines are read, as keys may come in any order within a section. These
    // messages carry no line number because they concern a whole section.
    for (auto &n : out.nodes) {
        if (n.kind == Kind::Capture && n.formats.empty()) {
            error = "node video" + std::to_string(n.number) + " has no format";
            return false;
        }
        // The port must be settled before bus_info, which is built from it. A USB node video2 with
        // neither key gets port "1-3" and then "usb-0000:00:14.0-3".
        if (n.usbPort.empty())
            n.usbPort = "1-" + std::to_string(n.number + 1);
        if (n.busInfo.empty())
            n.busInfo = n.hasUsb ? "usb-0000:00:14.0-" + n.usbPort.substr(2)
                                 : "platform:vcam-" + std::to_string(n.number);
    }
    return true;
}

std::string umockdevDescription(const Scenario &scenario) {
    std::ostringstream out;
    // Holds the parent paths already printed, platform ones included, so that nodes on one port
    // share a single parent record.
    std::set<std::string> usbDone;
    const std::string hub = "/devices/pci0000:00/0000:00:14.0/usb1";
    for (const auto &n : scenario.nodes) {
        const std::string parent = n.hasUsb ? hub + "/" + n.usbPort + "/" + n.usbPort + ":1.0"
                                            : "/devices/platform/vcam." + std::to_string(n.number);
        const std::string name = "video" + std::to_string(n.number);
        std::vector<std::pair<std::string, std::string>> props = {
            {"DEVNAME", n.path()},
            {"MAJOR", "81"},
            {"MINOR", std::to_string(n.number)},
            {"SUBSYSTEM", "video4linux"},
            {"ID_V4L_VERSION", "2"},
            {"ID_V4L_PRODUCT", n.card},
            {"ID_V4L_CAPABILITIES", n.kind == Kind::Capture ? ":capture:" : ":"},
        };
        if (n.hasUsb) {
            props.insert(props.end(), {{"ID_BUS", "usb"},
                                       {"ID_VENDOR_ID", n.vendor},
                                       {"ID_MODEL_ID", n.product},
                                       {"ID_USB_DRIVER", n.driver}});
        }
        for (const auto &kv : n.udev) {
            // A udev key from the scenario replaces the default of the same name, or is added if
            // there is none.
            bool replaced = false;
            for (auto &p : props)
                if (p.first == kv.first) {
                    p.second = kv.second;
                    replaced = true;
                }
            if (!replaced)
                props.push_back(kv);
        }
        out << "P: " << parent << "/video4linux/" << name << "\n";
        // Empty properties are left out, so an empty udev value in the scenario removes a default.
        for (const auto &p : props)
            if (!p.second.empty())
                out << "E: " << p.first << "=" << p.second << "\n";
        out << "A: dev=81:" << n.number << "\n";
        out << "A: name=" << n.card << "\n";
        out << "A: index=" << (n.kind == Kind::Capture ? 0 : 1) << "\n\n";

        if (!n.hasUsb) {
            if (usbDone.insert(parent).second)
                out << "P: " << parent << "\nE: SUBSYSTEM=platform\nE: DRIVER=vcam\n\n";
            continue;
        }
        // The interface and device records are printed with the first node on a port, so that
        // node's driver, ids and card name describe the shared device.
        if (!usbDone.insert(parent).second)
            continue;
        out << "P: " << parent << "\n"
            << "E: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nE: DRIVER=" << n.driver << "\n"
            << "A: bInterfaceClass=0e\nA: bInterfaceNumber=00\n\n";
        const std::string busnum = "1";
        // The part after the last dash serves as device number. Without a dash, npos + 1 wraps to
        // 0 and the whole port is used.
        const std::string devnum = n.usbPort.substr(n.usbPort.rfind('-') + 1);
        out << "P: " << hub << "/" << n.usbPort << "\n"
            << "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: DRIVER=usb\n"
            << "E: ID_VENDOR_ID=" << n.vendor << "\nE: ID_MODEL_ID=" << n.product << "\n"
            << "E: BUSNUM=001\nE: DEVNUM="
            << std::string(3 - std::min<size_t>(3, devnum.size()), '0') << devnum << "\n"
            << "A: idVendor=" << n.vendor << "\nA: idProduct=" << n.product << "\n"
            << "A: product=" << n.card.substr(0, n.card.find(':')) << "\n"
            << "A: busnum=" << busnum << "\nA: devnum=" << devnum << "\nA: speed=480\n\n";
    }
    return out.str();
}

} // namespace vcam
