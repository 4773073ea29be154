// A small V4L2 client for the virtual camera's tests: thin wrappers that return 0 or the
// errno of the failed call, and an owner for the buffer mappings.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace v4l2test {

// 0, or errno of a failed ioctl.
template <typename T> int xioctl(int fd, unsigned long request, T *arg) {
    // errno is read only when the call failed, as a successful call need not reset it. EINTR is
    // returned like any other error and not retried, so tests can see it.
    return ioctl(fd, request, arg) == 0 ? 0 : errno;
}

// A mapped buffer's address and length. It does not unmap itself: Client does that in unmapAll. An
// unset address is MAP_FAILED, not null, because that is how mmap reports failure.
struct Mapping {
    void *addr = MAP_FAILED;
    size_t length = 0;
    const unsigned char *bytes() const { return static_cast<const unsigned char *>(addr); }
};

class Client {
public:
    Client() = default;
    explicit Client(const std::string &node, int flags = O_RDWR) { open(node, flags); }
    ~Client() { close(); }
    // Copying is ruled out because two owners would close the same descriptor and unmap the same
    // memory twice.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // 0 or errno.
    int open(const std::string &node, int flags = O_RDWR) {
        // Reopening first drops the old mappings and descriptor, so one Client can be used for
        // several opens without leaking.
        close();
        fd_ = ::open(node.c_str(), flags);
        return fd_ >= 0 ? 0 : errno;
    }
    void close() {
        // Closing a descriptor does not remove its mappings, so they are undone explicitly.
        unmapAll();
        if (fd_ >= 0)
            ::close(fd_);
        // Makes a second close harmless, such as an explicit one followed by the destructor's.
        fd_ = -1;
    }
    int fd() const { return fd_; }

    int setFormat(uint32_t fourcc, int width, int height, v4l2_format &out,
                  unsigned long request = VIDIOC_S_FMT) {
        // The whole record is cleared, including the parts of the union that are not set below.
        // The driver may adjust the size or format and writes its answer into out, so callers must
        // read the result there.
        std::memset(&out, 0, sizeof out);
        out.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        out.fmt.pix.pixelformat = fourcc;
        out.fmt.pix.width = static_cast<uint32_t>(width);
        out.fmt.pix.height = static_cast<uint32_t>(height);
        return xioctl(fd_, request, &out);
    }
    int getFormat(v4l2_format &out) {
        std::memset(&out, 0, sizeof out);
        out.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return xioctl(fd_, VIDIOC_G_FMT, &out);
    }
    // Requests count buffers; granted receives the count the driver gave.
    int request(uint32_t count, uint32_t &granted, uint32_t memory = V4L2_MEMORY_MMAP) {
        v4l2_requestbuffers r{};
        r.count = count;
        r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        r.memory = memory;
        const int e = xioctl(fd_, VIDIOC_REQBUFS, &r);
        // Set even when the call failed, so the count means something only if 0 is returned.
        granted = r.count;
        return e;
    }
    int query(uint32_t index, v4l2_buffer &b) {
        b = bufferRecord(index);
        return xioctl(fd_, VIDIOC_QUERYBUF, &b);
    }
    // QUERYBUF and mmap of buffers 0..count-1; 0 or the first errno.
    int mapAll(uint32_t count) {
        // Mappings are appended, so position i in maps_ is buffer i only if the list was empty at
        // the start; call unmapAll before mapping again. On failure those already made stay until
        // unmapAll or close.
        for (uint32_t i = 0; i < count; ++i) {
            v4l2_buffer b{};
            if (const int e = query(i, b))
                return e;
            Mapping m;
            m.length = b.length;
            // For MMAP buffers the offset from QUERYBUF is the driver's key to the buffer and is
            // passed to mmap unchanged.
            m.addr = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
            if (m.addr == MAP_FAILED)
                return errno;
            maps_.push_back(m);
        }
        return 0;
    }
    void unmapAll() {
        for (auto &m : maps_)
            if (m.addr != MAP_FAILED)
                munmap(m.addr, m.length);
        maps_.clear();
    }
    // Throws std::out_of_range for a buffer that was not mapped.
    const Mapping &mapping(uint32_t i) const { return maps_.at(i); }

    int queue(uint32_t index) {
        v4l2_buffer b = bufferRecord(index);
        return xioctl(fd_, VIDIOC_QBUF, &b);
    }
    int dequeue(v4l2_buffer &b) {
        // The index 0 is only a filler: on success the driver overwrites it with the index of the
        // buffer it hands back.
        b = bufferRecord(0);
        return xioctl(fd_, VIDIOC_DQBUF, &b);
    }
    int streamOn() {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return xioctl(fd_, VIDIOC_STREAMON, &type);
    }
    int streamOff() {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return xioctl(fd_, VIDIOC_STREAMOFF, &type);
    }
    // Negotiates, requests, maps and queues count buffers and turns the stream on.
    int start(uint32_t fourcc, int width, int height, uint32_t count = 5) {
        // Stops at the first step that fails and returns its errno, leaving the earlier steps in
        // place for close to undo.
        v4l2_format f;
        uint32_t granted = 0;
        if (int e = setFormat(fourcc, width, height, f))
            return e;
        if (int e = request(count, granted))
            return e;
        if (int e = mapAll(granted))
            return e;
        // Goes by the granted count, which can differ from the one asked for. Queueing everything
        // before the stream starts gives the driver buffers to fill from the first frame.
        for (uint32_t i = 0; i < granted; ++i)
            if (int e = queue(i))
                return e;
        return streamOn();
    }

    // Starts from zero because the fields not set here, the reserved ones among them, must not
    // hold stray values.
    static v4l2_buffer bufferRecord(uint32_t index) {
        v4l2_buffer b{};
        b.index = index;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        return b;
    }

private:
    int fd_ = -1;
    std::vector<Mapping> maps_;
};

} // namespace v4l2test
