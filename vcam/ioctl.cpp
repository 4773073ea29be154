// The V4L2 requests a node answers, as the kernel's V4L2 core with a UVC driver does.
#include "device.h"

namespace vcam {
namespace {

// The pointer returned points into n.formats, so it holds good while that list stays unchanged.
// Callers treat null in their own way: the enumerations fail with EINVAL, while TRY_FMT and S_FMT
// fall back to the first format.
const Format *findFormat(const Node &n, uint32_t fourcc) {
    for (const auto &f : n.formats)
        if (f.fourcc == fourcc)
            return &f;
    return nullptr;
}

// The supported size nearest to w x h: the one whose area differs least from the request,
// counting the parts of either rectangle outside the other.
FrameSize nearestSize(const Format &f, int w, int h) {
    // A stepwise format has no list to score, so width and height are fitted apart from each
    // other, each to its own range and step.
    if (f.stepwise) {
        auto fit = [](int v, int lo, int hi, int step) {
            v = std::min(std::max(v, lo), hi);
            // Rounds to the nearest step counted from lo, not from zero. With lo 160, step 16 and
            // v 645, (485 + 8) / 16 gives 30 steps, so 640. A step of 0 or 1 skips this, which
            // also avoids dividing by zero.
            if (step > 1)
                v = lo + (v - lo + step / 2) / step * step;
            // Rounding can pass the top when the range isn't a whole number of steps: lo 100, hi
            // 130, step 20 and v 130 give 140, which is brought back to 130.
            return std::min(v, hi);
        };
        return {fit(w, f.min.width, f.max.width, f.step.width),
                fit(h, f.min.height, f.max.height, f.step.height)};
    }
    // The list must not be empty for a format that isn't stepwise, since front() is taken without
    // a check.
    FrameSize best = f.sizes.front();
    long bestScore = -1;
    for (const auto &s : f.sizes) {
        const long overlap = static_cast<long>(std::min(s.width, w)) * std::min(s.height, h);
        // Both areas less twice the overlap leaves the parts not shared. For a request of 800x600,
        // 640x480 scores 307200 + 480000 - 614400 = 172800 and 1280x720 scores 441600, so 640x480
        // is chosen. The products are made as long, so that they aren't computed in int.
        const long score =
            static_cast<long>(s.width) * s.height + static_cast<long>(w) * h - 2 * overlap;
        // A negative bestScore means nothing has been scored yet. The strict comparison lets the
        // earlier size in the list win a tie.
        if (bestScore < 0 || score < bestScore) {
            best = s;
            bestScore = score;
        }
    }
    return best;
}

// Unlike nearestSize this adjusts nothing: a listed size must match exactly, and a stepwise one
// must lie within the range, whose ends count as inside. The step isn't looked at.
bool sizeOffered(const Format &f, int w, int h) {
    if (f.stepwise)
        return w >= f.min.width && w <= f.max.width && h >= f.min.height && h <= f.max.height;
    for (const auto &s : f.sizes)
        if (s.width == w && s.height == h)
            return true;
    return false;
}

// Null tells the caller to show the fourcc's own text instead, so a format can be configured
// without an entry here.
const char *formatDescription(uint32_t fourcc) {
    switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
        return "Motion-JPEG";
    case V4L2_PIX_FMT_YUYV:
        return "YUYV 4:2:2";
    case V4L2_PIX_FMT_H264:
        return "H.264";
    case V4L2_PIX_FMT_NV12:
        return "Y/CbCr 4:2:0";
    default:
        return nullptr;
    }
}

// Builds the whole reply of G_FMT, TRY_FMT and S_FMT from the values passed in, not from the
// node's current format, because TRY_FMT describes a format that isn't set.
void fillPix(const Device &d, uint32_t fourcc, int w, int h, v4l2_pix_format &p) {
    std::memset(&p, 0, sizeof p);
    p.width = static_cast<uint32_t>(w);
    p.height = static_cast<uint32_t>(h);
    p.pixelformat = fourcc;
    p.field = V4L2_FIELD_NONE;
    // Bytes in one line: 0 for MJPEG, whose lines have no fixed length, and the width for NV12,
    // whose luma plane has one byte per pixel. YUYV takes two bytes per pixel, so a width of 640
    // gives 1280.
    p.bytesperline = fourcc == V4L2_PIX_FMT_MJPEG  ? 0
                     : fourcc == V4L2_PIX_FMT_NV12 ? static_cast<uint32_t>(w)
                                                   : static_cast<uint32_t>(w) * 2;
    p.sizeimage = FrameMaker::bufferSize(d.cfg, fourcc, w, h);
    p.colorspace = V4L2_COLORSPACE_SRGB;
    // This value marks the fields after priv as valid to the application; the memset has left them
    // at zero, which means the defaults.
    p.priv = V4L2_PIX_FMT_PRIV_MAGIC;
}

// The most buffers a queue gets when the configuration doesn't fix the number: REQBUFS cuts its
// count to this, and CREATE_BUFS keeps the total within it.
constexpr uint32_t maxBuffers = 32;
constexpr uint32_t bufferCapabilities =
    V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;

// The rates must not be empty. A tie goes to the one listed first: with 30 before 20, a wanted
// rate of 25 gives 30.
int nearestRate(const std::vector<int> &rates, int wanted) {
    int best = rates.front();
    for (const int r : rates)
        if (std::abs(r - wanted) < std::abs(best - wanted))
            best = r;
    return best;
}

// The requests the driver answers (others get ENOTTY before their argument is read).
bool implemented(unsigned cmd) {
    // This list and the cases of the four handlers below must be kept in step. handleIoctl asks
    // here first, so a case added to a handler alone is never reached.
    switch (cmd) {
    case VIDIOC_QUERYCAP:
    case VIDIOC_ENUM_FMT:
    case VIDIOC_ENUM_FRAMESIZES:
    case VIDIOC_ENUM_FRAMEINTERVALS:
    case VIDIOC_G_FMT:
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM:
    case VIDIOC_REQBUFS:
    case VIDIOC_CREATE_BUFS:
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF:
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
    case VIDIOC_G_INPUT:
    case VIDIOC_S_INPUT:
    case VIDIOC_ENUMINPUT:
    case VIDIOC_G_PRIORITY:
    case VIDIOC_S_PRIORITY:
    case VIDIOC_QUERYCTRL:
    case VIDIOC_QUERY_EXT_CTRL:
    case VIDIOC_QUERYMENU:
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL:
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
        return true;
    default:
        return false;
    }
}

// Nothing of the caller's request is kept, so getting, trying and setting the metadata format all
// give this same answer and change no state in the node.
void fillMeta(v4l2_format &f) {
    std::memset(&f.fmt, 0, sizeof f.fmt);
    f.fmt.meta.dataformat = V4L2_META_FMT_UVC;
    f.fmt.meta.buffersize = 10240;
}

} // namespace

const std::map<unsigned, const char *> &ioctlNames() {
#define N(x)                                                                                       \
    { static_cast<unsigned>(x), #x }
    // Never destroyed: calls of other threads may still be logged while the program exits.
    static const auto &names = *new std::map<unsigned, const char *>{
        N(VIDIOC_QUERYCAP),
        N(VIDIOC_ENUM_FMT),
        N(VIDIOC_G_FMT),
        N(VIDIOC_S_FMT),
        N(VIDIOC_TRY_FMT),
        N(VIDIOC_REQBUFS),
        N(VIDIOC_QUERYBUF),
        N(VIDIOC_QBUF),
        N(VIDIOC_DQBUF),
        N(VIDIOC_STREAMON),
        N(VIDIOC_STREAMOFF),
        N(VIDIOC_G_PARM),
        N(VIDIOC_S_PARM),
        N(VIDIOC_G_INPUT),
        N(VIDIOC_S_INPUT),
        N(VIDIOC_ENUMINPUT),
        N(VIDIOC_G_STD),
        N(VIDIOC_S_STD),
        N(VIDIOC_ENUMSTD),
        N(VIDIOC_QUERYSTD),
        N(VIDIOC_ENUM_FRAMESIZES),
        N(VIDIOC_ENUM_FRAMEINTERVALS),
        N(VIDIOC_QUERYCTRL),
        N(VIDIOC_QUERY_EXT_CTRL),
        N(VIDIOC_QUERYMENU),
        N(VIDIOC_G_CTRL),
        N(VIDIOC_S_CTRL),
        N(VIDIOC_G_EXT_CTRLS),
        N(VIDIOC_S_EXT_CTRLS),
        N(VIDIOC_TRY_EXT_CTRLS),
        N(VIDIOC_CROPCAP),
        N(VIDIOC_G_CROP),
        N(VIDIOC_S_CROP),
        N(VIDIOC_G_SELECTION),
        N(VIDIOC_S_SELECTION),
        N(VIDIOC_G_PRIORITY),
        N(VIDIOC_S_PRIORITY),
        N(VIDIOC_SUBSCRIBE_EVENT),
        N(VIDIOC_UNSUBSCRIBE_EVENT),
        N(VIDIOC_DQEVENT),
        N(VIDIOC_EXPBUF),
        N(VIDIOC_CREATE_BUFS),
        N(VIDIOC_PREPARE_BUF),
        N(VIDIOC_LOG_STATUS),
        N(VIDIOC_ENUMAUDIO),
        N(VIDIOC_G_AUDIO),
        N(VIDIOC_ENUMOUTPUT),
        N(VIDIOC_G_OUTPUT),
        N(VIDIOC_S_OUTPUT),
        N(VIDIOC_G_TUNER),
        N(VIDIOC_G_FREQUENCY),
        N(VIDIOC_G_JPEGCOMP),
        N(VIDIOC_S_JPEGCOMP),
        N(VIDIOC_ENUM_DV_TIMINGS),
        N(VIDIOC_G_DV_TIMINGS),
        N(VIDIOC_QUERY_DV_TIMINGS),
        N(VIDIOC_DV_TIMINGS_CAP),
        N(VIDIOC_G_EDID),
        N(VIDIOC_G_FBUF),
        N(VIDIOC_G_MODULATOR),
        N(VIDIOC_G_ENC_INDEX),
        N(VIDIOC_ENCODER_CMD),
        N(VIDIOC_DECODER_CMD),
        N(VIDIOC_TRY_DECODER_CMD),
        N(VIDIOC_OVERLAY),
        N(VIDIOC_ENUM_FREQ_BANDS),
    };
#undef N
    return names;
}

// The result is more than log text: handleIoctl counts calls by it and matches configured faults
// against it. A request outside the table goes by eight lower-case hex digits, such as 0x00005401,
// and a fault for it must be spelled the same way.
std::string ioctlName(unsigned cmd) {
    const auto &names = ioctlNames();
    const auto it = names.find(cmd);
    if (it != names.end())
        return it->second;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", cmd);
    return hex;
}

// The arguments of a request as the log shows them, read before the call changes them.
std::string requestDetail(unsigned cmd, const void *arg) {
    // This runs before handleIoctl has checked the argument, so null has to be dealt with here
    // too.
    if (!arg)
        return {};
    switch (cmd) {
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
        const auto *f = static_cast<const v4l2_format *>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return {};
        // Each text starts with a space because it is put straight after the request's name in the
        // log line. The size is the one asked for, which may differ from the one granted.
        return " " + fourccText(f->fmt.pix.pixelformat) + " " + std::to_string(f->fmt.pix.width) +
               "x" + std::to_string(f->fmt.pix.height);
    }
    case VIDIOC_REQBUFS:
        return " count=" + std::to_string(static_cast<const v4l2_requestbuffers *>(arg)->count);
    case VIDIOC_CREATE_BUFS:
        return " count=" + std::to_string(static_cast<const v4l2_create_buffers *>(arg)->count);
    // DQBUF is left out because its index is known only once a buffer has been taken; queueIoctl
    // fills in the detail then.
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
        return " index=" + std::to_string(static_cast<const v4l2_buffer *>(arg)->index);
    case VIDIOC_S_INPUT:
        return " index=" + std::to_string(*static_cast<const int *>(arg));
    default:
        return {};
    }
}

namespace {

// The lists of formats, sizes and rates. Returns 1 for a request that isn't one of them.
int enumIoctl(Device &d, unsigned cmd, void *arg) {
    const bool capture = d.cfg.kind == Kind::Capture;
    const auto videoType = [&](uint32_t type) {
        return capture && type == V4L2_BUF_TYPE_VIDEO_CAPTURE;
    };
    switch (cmd) {
    case VIDIOC_ENUM_FMT: {
        auto *f = static_cast<v4l2_fmtdesc *>(arg);
        // Copied out first because the structure is cleared below before it is filled, and the
        // reply must still carry the caller's index and type.
        const uint32_t index = f->index, type = f->type;
        uint32_t fourcc = 0, flags = 0;
        std::string text;
        if (videoType(type) && index < d.cfg.formats.size()) {
            fourcc = d.cfg.formats[index].fourcc;
            flags = fourcc == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
            const char *desc = formatDescription(fourcc);
            text = desc ? desc : fourccText(fourcc);
        } else if (!capture && type == V4L2_BUF_TYPE_META_CAPTURE && index == 0) {
            fourcc = V4L2_META_FMT_UVC;
            text = "UVC Payload Header Metadata";
        } else {
            return -EINVAL;
        }
        std::memset(f, 0, sizeof *f);
        f->index = index;
        f->type = type;
        f->flags = flags;
        f->pixelformat = fourcc;
        // Copying one byte less than the field holds keeps the last zero of the memset, so a long
        // text is cut short but still terminated.
        std::strncpy(reinterpret_cast<char *>(f->description), text.c_str(),
                     sizeof f->description - 1);
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        // A metadata node has a format to list but no frame sizes, so here the request itself is
        // unknown to it, not just its argument.
        if (!capture)
            return -ENOTTY;
        auto *s = static_cast<v4l2_frmsizeenum *>(arg);
        const Format *f = findFormat(d.cfg, s->pixel_format);
        if (!f)
            return -EINVAL;
        const uint32_t index = s->index;
        // Clears from type to the end, leaving the index and pixel_format before it as the caller
        // gave them.
        std::memset(reinterpret_cast<char *>(s) + offsetof(v4l2_frmsizeenum, type), 0,
                    sizeof *s - offsetof(v4l2_frmsizeenum, type));
        if (f->stepwise) {
            // The whole range is one entry, so a caller counting up the index gets it at 0 and the
            // end of the list at 1.
            if (index != 0)
                return -EINVAL;
            const bool continuous = f->step.width == 1 && f->step.height == 1;
            s->type = continuous ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE;
            // The values follow the order of the kernel's structure: minimum, maximum and step of
            // the width, then the same of the height.
            s->stepwise = {
                static_cast<uint32_t>(f->min.width),  static_cast<uint32_t>(f->max.width),
                static_cast<uint32_t>(f->step.width), static_cast<uint32_t>(f->min.height),
                static_cast<uint32_t>(f->max.height), static_cast<uint32_t>(f->step.height)};
            return 0;
        }
        if (index >= f->sizes.size())
            return -EINVAL;
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete.width = static_cast<uint32_t>(f->sizes[index].width);
        s->discrete.height = static_cast<uint32_t>(f->sizes[index].height);
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        if (!capture)
            return -ENOTTY;
        auto *iv = static_cast<v4l2_frmivalenum *>(arg);
        const Format *f = findFormat(d.cfg, iv->pixel_format);
        const int w = static_cast<int>(iv->width), h = static_cast<int>(iv->height);
        // The size must be one the format offers; it isn't moved to the nearest as TRY_FMT does.
        if (!f || !sizeOffered(*f, w, h))
            return -EINVAL;
        const auto rates = d.cfg.ratesFor(f->fourcc, w, h);
        if (iv->index >= rates.size())
            return -EINVAL;
        iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        // An interval is the time of one frame, the inverse of the rate: 30 frames a second
        // becomes 1/30.
        iv->discrete = {1, static_cast<uint32_t>(rates[iv->index])};
        std::memset(iv->reserved, 0, sizeof iv->reserved);
        return 0;
    }
    default:
        return 1;
    }
}

// The format and rate chosen. Returns 1 for a request that isn't one of them.
int formatIoctl(Device &d, unsigned cmd, void *arg) {
    const bool capture = d.cfg.kind == Kind::Capture;
    const auto videoType = [&](uint32_t type) {
        return capture && type == V4L2_BUF_TYPE_VIDEO_CAPTURE;
    };
    switch (cmd) {
    case VIDIOC_G_FMT:
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        // This comes before the type check below, which lets through nothing but video capture on
        // a capture node.
        if (!capture && f->type == V4L2_BUF_TYPE_META_CAPTURE) {
            fillMeta(*f);
            return 0;
        }
        if (!videoType(f->type))
            return -EINVAL;
        if (cmd == VIDIOC_G_FMT) {
            fillPix(d, d.fourcc, d.width, d.height, f->fmt.pix);
            return 0;
        }
        const Format *fmt = findFormat(d.cfg, f->fmt.pix.pixelformat);
        // An unknown pixel format isn't an error: the first configured one is taken and the reply
        // tells the caller so. The list of formats must therefore not be empty.
        if (!fmt)
            fmt = &d.cfg.formats.front();
        const FrameSize size = nearestSize(*fmt, static_cast<int>(f->fmt.pix.width),
                                           static_cast<int>(f->fmt.pix.height));
        // TRY_FMT skips this block and differs from S_FMT in nothing else: the same choice is
        // reported, but the node is left as it was.
        if (cmd == VIDIOC_S_FMT) {
            // Buffers that exist were made to hold a frame of the current format, so the format
            // can't change under them, even when nothing is streaming.
            if (!d.buffers.empty())
                return -EBUSY;
            d.fourcc = fmt->fourcc;
            d.width = size.width;
            d.height = size.height;
            // The rate stays as near to the one chosen as the new size allows.
            d.fps = nearestRate(d.cfg.ratesFor(d.fourcc, d.width, d.height), d.fps);
        }
        fillPix(d, fmt->fourcc, size.width, size.height, f->fmt.pix);
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto *p = static_cast<v4l2_streamparm *>(arg);
        if (!videoType(p->type))
            return -EINVAL;
        if (cmd == VIDIOC_S_PARM) {
            // The rate plays no part in the size of a buffer, so unlike the format it can change
            // while buffers exist, as long as they aren't streaming.
            if (d.streaming)
                return -EBUSY;
            const v4l2_fract t = p->parm.capture.timeperframe;
            // Turns the interval into a whole rate: 1001/30000 gives 29.97, so 30. A zero in
            // either part can't be divided and asks for 240 instead, which picks the highest rate
            // when none offered is above that.
            const int wanted =
                t.numerator == 0 || t.denominator == 0
                    ? 240
                    : static_cast<int>(std::lround(double(t.denominator) / t.numerator));
            d.fps = nearestRate(d.cfg.ratesFor(d.fourcc, d.width, d.height), wanted);
        }
        // Getting and setting share this reply, so after S_PARM the caller reads back the rate
        // really chosen, not the one it asked for.
        std::memset(&p->parm, 0, sizeof p->parm);
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        p->parm.capture.timeperframe = {1, static_cast<uint32_t>(d.fps)};
        return 0;
    }
    default:
        return 1;
    }
}

// Appends count buffers of length bytes to the queue's memory (made on the first).
int addBuffers(Device &d, uint32_t count, uint32_t length) {
    const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    // Mappings must start on a page boundary, so each buffer takes whole pages: with pages of 4096
    // bytes, 10000 bytes take 12288. The sum is done in 64 bits, so a length near the 32-bit limit
    // doesn't wrap.
    const auto roundUp = [page](uint64_t n) { return (n + page - 1) / page * page; };
    if (d.memory < 0) {
        // A memory of its own for each request, so that mappings of the last one stay valid.
        const std::string name = "vcam-video" + std::to_string(d.cfg.number);
        d.memory = static_cast<int>(syscall(SYS_memfd_create, name.c_str(), MFD_CLOEXEC));
        if (d.memory < 0)
            return -ENOMEM;
        ++d.memoryNumber;
    }
    // Starts after the last buffer's pages, whose length may differ from the new one. Two buffers
    // of 10000 bytes lie at 0 and 12288, so the next begins at 24576.
    const uint64_t start =
        d.buffers.empty() ? 0 : d.buffers.back().offset + roundUp(d.buffers.back().length);
    const uint64_t end = start + roundUp(length) * count;
    // The limit keeps every offset within the 32 bits of Buffer's offset. Growing the file leaves
    // the bytes of earlier buffers alone, so this can be done while they are in use.
    if (end > (1ull << 31) || ftruncate(d.memory, static_cast<off_t>(end)) != 0)
        return -ENOMEM;
    for (uint32_t i = 0; i < count; ++i) {
        Buffer b;
        b.offset = static_cast<uint32_t>(start + roundUp(length) * i);
        b.length = length;
        d.buffers.push_back(b);
    }
    return 0;
}

// The file that gets buffers becomes the queue's owner, and others are then refused with EBUSY.
// The old queue is released before the new one is made, so a failed request leaves no old buffers
// to go back to.
int requestBuffers(OpenFile &f, Device &d, v4l2_requestbuffers &r) {
    if (d.owner && d.owner != &f)
        return -EBUSY;
    if (d.streaming)
        return -EBUSY;
    r.capabilities = bufferCapabilities;
    r.flags = 0; // no cache hints
    std::memset(r.reserved, 0, sizeof r.reserved);
    releaseQueue(d, f);
    // A count of zero is how an application gives its buffers back; the release above has done the
    // work.
    if (r.count == 0)
        return 0;
    // A configured number overrides the request either way: with 4 configured, asking for 2 or for
    // 10 gives 4. The caller learns it from r.count below.
    const uint32_t count =
        d.cfg.buffers > 0 ? static_cast<uint32_t>(d.cfg.buffers) : std::min(r.count, maxBuffers);
    if (const int e =
            addBuffers(d, count, FrameMaker::bufferSize(d.cfg, d.fourcc, d.width, d.height))) {
        releaseQueue(d, f);
        return e;
    }
    // Set after the memory is there, so that a failed request doesn't leave the queue owned.
    // waitingForBuffers then holds until the first QBUF clears it.
    d.owner = &f;
    d.waitingForBuffers = true;
    r.count = count;
    updateReadiness(d);
    return 0;
}

// More buffers, for the format given, beside those there are (streaming or not).
int createBuffers(OpenFile &f, Device &d, v4l2_create_buffers &c) {
    if (d.owner && d.owner != &f)
        return -EBUSY;
    c.capabilities = bufferCapabilities;
    c.flags = 0;
    std::memset(c.reserved, 0, sizeof c.reserved);
    // The index of the first new buffer, which is the number there are already. It is set before
    // the count is looked at, so a count of zero serves as a question that changes nothing.
    c.index = static_cast<uint32_t>(d.buffers.size());
    if (c.count == 0)
        return 0;
    // Each must hold a frame of the current format, as the driver checks.
    if (c.format.fmt.pix.sizeimage < FrameMaker::bufferSize(d.cfg, d.fourcc, d.width, d.height))
        return -EINVAL;
    if (d.buffers.size() >= maxBuffers)
        return -ENOBUFS;
    // May give fewer than asked for: with 30 buffers there, a request for 4 gets 2. The check
    // above makes sure at least one fits.
    const uint32_t count = std::min(c.count, maxBuffers - static_cast<uint32_t>(d.buffers.size()));
    const bool first = d.buffers.empty();
    if (const int e = addBuffers(d, count, c.format.fmt.pix.sizeimage)) {
        // Buffers from before may be queued or streaming, so a failure to add more must leave them
        // be; only a queue that was empty is released.
        if (first)
            releaseQueue(d, f);
        return e;
    }
    d.owner = &f;
    // With earlier buffers the flag is left alone, as some of them may have been queued already.
    if (first)
        d.waitingForBuffers = true;
    c.count = count;
    updateReadiness(d);
    return 0;
}

// The buffer queue's requests. Returns 1 for a request that isn't one of them.
int queueIoctl(OpenFile &f, Device &d, std::unique_lock<std::mutex> &lk, unsigned cmd, void *arg,
               std::string &detail, bool nonblock) {
    const bool capture = d.cfg.kind == Kind::Capture;
    const auto videoType = [&](uint32_t type) {
        return capture && type == V4L2_BUF_TYPE_VIDEO_CAPTURE;
    };
    switch (cmd) {
    case VIDIOC_REQBUFS: {
        auto *r = static_cast<v4l2_requestbuffers *>(arg);
        if (!videoType(r->type) || r->memory != V4L2_MEMORY_MMAP)
            return -EINVAL;
        return requestBuffers(f, d, *r);
    }
    case VIDIOC_CREATE_BUFS: {
        auto *c = static_cast<v4l2_create_buffers *>(arg);
        if (!videoType(c->format.type) || c->memory != V4L2_MEMORY_MMAP)
            return -EINVAL;
        return createBuffers(f, d, *c);
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (!videoType(b->type))
            return -EINVAL;
        // Answered before the ownership check, so any open file may ask about a buffer, while
        // queueing and dequeueing are for the owner.
        if (cmd == VIDIOC_QUERYBUF) {
            if (b->index >= d.buffers.size())
                return -EINVAL;
            fillBuffer(d, b->index, *b);
            return 0;
        }
        if (b->memory != V4L2_MEMORY_MMAP)
            return -EINVAL;
        // Another owner means busy; no owner means no buffers have been asked for, which makes the
        // request itself invalid.
        if (d.owner != &f)
            return d.owner ? -EBUSY : -EINVAL;
        if (cmd == VIDIOC_DQBUF) {
            const int r = dequeue(d, lk, *b, nonblock);
            if (r == 0)
                detail = " index=" + std::to_string(b->index);
            return r;
        }
        // A buffer must be in the application's hands to be queued. This keeps an index from
        // standing in d.queue twice.
        if (b->index >= d.buffers.size() || d.buffers[b->index].place != Place::User)
            return -EINVAL;
        Buffer &buf = d.buffers[b->index];
        buf.place = Place::Queued;
        buf.error = false;
        d.queue.push_back(b->index);
        d.waitingForBuffers = false;
        // Filled in after the buffer has changed place, so the reply describes it as queued.
        fillBuffer(d, b->index, *b);
        updateReadiness(d);
        d.cv.notify_all();
        return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        // The argument of these two is a bare int holding the buffer type, not a structure.
        const auto type = *static_cast<const int *>(arg);
        if (!videoType(static_cast<uint32_t>(type)))
            return -EINVAL;
        if (d.owner && d.owner != &f)
            return -EBUSY;
        if (cmd == VIDIOC_STREAMOFF) {
            streamOff(d);
            return 0;
        }
        // Buffers must exist, but none need be queued yet. Starting a stream that already runs
        // succeeds without starting it again.
        if (d.buffers.empty())
            return -EINVAL;
        if (!d.streaming)
            streamOn(d);
        return 0;
    }
    default:
        return 1;
    }
}

// The requests the V4L2 core checks the priority for.
bool prioritised(unsigned cmd) {
    // QBUF and DQBUF aren't here, so a file already streaming carries on when another takes a
    // higher priority.
    switch (cmd) {
    case VIDIOC_S_FMT:
    case VIDIOC_REQBUFS:
    case VIDIOC_CREATE_BUFS:
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
    case VIDIOC_S_PARM:
    case VIDIOC_S_INPUT:
    case VIDIOC_S_PRIORITY:
    case VIDIOC_S_CTRL:
    case VIDIOC_S_EXT_CTRLS:
        return true;
    default:
        return false;
    }
}

// d.priorities counts the open files at each level. The scan goes down from RECORD and stops above
// UNSET, so UNSET comes back when no file holds a higher level.
uint32_t highestPriority(const Device &d) {
    for (uint32_t p = V4L2_PRIORITY_RECORD; p > V4L2_PRIORITY_UNSET; --p)
        if (d.priorities[p] > 0)
            return p;
    return V4L2_PRIORITY_UNSET;
}

// Inputs, priorities and controls. Returns 1 for a request that isn't one of them.
int otherIoctl(OpenFile &f, Device &d, unsigned cmd, void *arg) {
    const bool capture = d.cfg.kind == Kind::Capture;
    switch (cmd) {
    case VIDIOC_QUERYCAP: {
        auto *c = static_cast<v4l2_capability *>(arg);
        std::memset(c, 0, sizeof *c);
        std::strncpy(reinterpret_cast<char *>(c->driver), d.cfg.driver.c_str(),
                     sizeof c->driver - 1);
        std::strncpy(reinterpret_cast<char *>(c->card), d.cfg.card.c_str(), sizeof c->card - 1);
        std::strncpy(reinterpret_cast<char *>(c->bus_info), d.cfg.busInfo.c_str(),
                     sizeof c->bus_info - 1);
        c->version = d.cfg.version;
        // device_caps tells what this node can do, while capabilities covers the device as a whole
        // and must include them, hence the OR.
        c->device_caps = deviceCaps(d.cfg);
        c->capabilities = d.allCaps | c->device_caps;
        return 0;
    }
    case VIDIOC_G_INPUT:
        if (!capture)
            return -ENOTTY;
        *static_cast<int *>(arg) = 0;
        return 0;
    case VIDIOC_S_INPUT: {
        if (!capture)
            return -ENOTTY;
        const int input = *static_cast<const int *>(arg);
        return input == 0 ? 0 : -EINVAL;
    }
    case VIDIOC_ENUMINPUT: {
        if (!capture)
            return -ENOTTY;
        auto *in = static_cast<v4l2_input *>(arg);
        if (in->index != 0)
            return -EINVAL;
        std::memset(in, 0, sizeof *in);
        std::strncpy(reinterpret_cast<char *>(in->name), "Camera 1", sizeof in->name - 1);
        in->type = V4L2_INPUT_TYPE_CAMERA;
        return 0;
    }
    case VIDIOC_G_PRIORITY:
        *static_cast<uint32_t *>(arg) = highestPriority(d);
        return 0;
    case VIDIOC_S_PRIORITY: {
        const uint32_t p = *static_cast<const uint32_t *>(arg);
        if (p < V4L2_PRIORITY_BACKGROUND || p > V4L2_PRIORITY_RECORD)
            return -EINVAL;
        // The old level is counted down before f.priority is overwritten, as it is the sole record
        // of which count this file is in. The counts must match the files' levels or
        // highestPriority goes wrong.
        --d.priorities[f.priority];
        ++d.priorities[p];
        f.priority = p;
        return 0;
    }
    case VIDIOC_QUERYCTRL:
    case VIDIOC_QUERY_EXT_CTRL:
    case VIDIOC_QUERYMENU:
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL:
        return -EINVAL; // a camera without controls
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS: {
        auto *c = static_cast<v4l2_ext_controls *>(arg);
        // An empty list names no unknown control, so it succeeds.
        if (c->count == 0)
            return 0;
        // No control is known. Trying names the first control as the one that fails;
        // getting and setting name the count, as the core does when it fails before
        // reading or changing any.
        c->error_idx = cmd == VIDIOC_TRY_EXT_CTRLS ? 0 : c->count;
        return -EINVAL;
    }
    default:
        return 1;
    }
}

// The order of the checks decides which error a caller sees when several apply: a node that is
// gone, then a configured fault, an unknown request, a null argument, and last the priority.
int handleIoctl(OpenFile &f, Device &d, std::unique_lock<std::mutex> &lk, unsigned cmd, void *arg,
                std::string &detail, bool nonblock) {
    if (d.detached || d.unplugged)
        return -ENODEV;
    const std::string name = ioctlName(cmd);
    // Counted before anything can fail, so calls that end in an error count too. A fault with nth
    // 3 hits the third call of that name on this node, and one with nth 0 hits each of them.
    const int count = ++d.callCounts[name];
    for (const auto &fault : d.cfg.ioctlFaults)
        if (fault.name == name && (fault.nth == 0 || fault.nth == count))
            return -fault.error;
    // Only a request the driver knows gets its argument looked at.
    if (!implemented(cmd))
        return -ENOTTY;
    if (!arg && _IOC_SIZE(cmd) > 0)
        return -EFAULT;
    // The highest priority takes in this file's own, so the test fails just when another file
    // stands above it. With one file at RECORD, S_FMT from a file at INTERACTIVE gets EBUSY.
    if (prioritised(cmd) && f.priority < highestPriority(d))
        return -EBUSY;
    // The handlers are tried in turn until one returns something other than 1.
    int r = enumIoctl(d, cmd, arg);
    if (r == 1)
        r = formatIoctl(d, cmd, arg);
    if (r == 1)
        r = queueIoctl(f, d, lk, cmd, arg, detail, nonblock);
    if (r == 1)
        r = otherIoctl(f, d, cmd, arg);
    return r == 1 ? -ENOTTY : r;
}

} // namespace

// Handles the request and logs it before letting go of the node, so that a call this one
// wakes (a DQBUF woken by STREAMOFF) comes after it in the log.
int videoIoctl(OpenFile &f, unsigned cmd, void *arg, bool nonblock) {
    Device &d = *f.dev;
    // Needs no lock, as it reads the caller's argument and nothing of the node.
    std::string detail = requestDetail(cmd, arg);
    std::unique_lock<std::mutex> lk(d.m);
    const int r = handleIoctl(f, d, lk, cmd, arg, detail, nonblock);
    // r is 0 or a negative errno, and errorSuffix is given it with the sign turned. By now detail
    // may hold the index DQBUF returned.
    logCall("ioctl " + d.cfg.path() + " " + ioctlName(cmd) + detail + errorSuffix(-r));
    return r;
}

} // namespace vcam
