// A node's buffer queue, as videobuf2 keeps it: buffers queued to the driver are filled on
// the node's clock by its producer thread whether or not the client keeps up, wait in the
// done list to be dequeued, and a frame that finds no queued buffer is dropped (its
// sequence number is skipped). The pipe behind each open file tells poll about it.
#include "device.h"

#include <pthread.h>

namespace vcam {
namespace {

timeval toTimeval(Clock::time_point t) {
    // steady_clock is CLOCK_MONOTONIC on Linux, as V4L2 timestamps are.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
    return {static_cast<time_t>(us.count() / 1000000),
            static_cast<suseconds_t>(us.count() % 1000000)};
}

void keepFrame(Device &d, const Frame &f) {
    d.keptBytes += f.bytes.size();
    d.kept.push_back(f);
    while (d.kept.size() > 2 && (d.keptBytes > keptFramesBytes || d.kept.size() > keptFramesMax)) {
        d.keptBytes -= d.kept.front().bytes.size();
        d.kept.pop_front();
    }
}

bool stalled(const Device &d) {
    return d.cfg.stallAfter >= 0 && d.delivered >= d.cfg.stallAfter;
}

// Writes the ready frame into the oldest queued buffer. Called with d.m held.
void deliver(Device &d, Clock::time_point now) {
    const uint32_t i = d.queue.front();
    d.queue.pop_front();
    Buffer &buf = d.buffers[i];
    buf.failed = !d.readyOk;
    // A frame damaged in transfer still reaches the client, flagged, as videobuf2 hands it on.
    const FrameFaultRule *fault = d.cfg.frameFault(d.delivered);
    buf.error = fault && fault->kind == FrameFault::Error;
    buf.bytesused = 0;
    if (d.readyOk) {
        const size_t n = std::min<size_t>(d.ready.bytes.size(), buf.length);
        if (n > 0 && pwrite(d.memory, d.ready.bytes.data(), n, buf.offset) != ssize_t(n))
            buf.failed = true;
        buf.bytesused = static_cast<uint32_t>(n);
        keepFrame(d, d.ready);
    }
    buf.timestamp = toTimeval(d.due);
    buf.sequence = d.sequence++;
    buf.number = d.delivered++;
    buf.place = Place::Done;
    d.done.push_back(i);
    d.readyKey = FrameKey{};
    d.due += frameInterval(d);
    // A producer slower than the clock (a large frame, a loaded machine) sends fewer
    // frames, not a burst of late ones.
    if (d.due < now)
        d.due = now;
}

void producerLoop(Device *dp) {
    Device &d = *dp;
    std::unique_lock<std::mutex> lk(d.m);
    while (!d.stopProducer) {
        if (!d.streaming || d.unplugged || d.detached || stalled(d)) {
            d.cv.wait(lk);
            continue;
        }
        const FrameKey key{d.delivered, d.fourcc, d.width, d.height};
        if (!(d.readyKey == key)) {
            lk.unlock();
            Frame frame;
            std::string error;
            const bool ok =
                d.maker->make(key.number, key.fourcc, key.width, key.height, frame, error);
            lk.lock();
            d.ready = std::move(frame);
            d.readyKey = key;
            d.readyOk = ok;
            d.producerError = error;
            continue;
        }
        const auto now = Clock::now();
        if (now < d.due) {
            d.cv.wait_until(lk, d.due);
            continue;
        }
        if (d.cfg.unplugAfter >= 0 && d.delivered >= d.cfg.unplugAfter) {
            unplugDevice(d);
            announceGone(d.cfg.number);
            continue;
        }
        if (d.queue.empty()) {
            // No buffer to put the frame in: it is dropped, as the camera's next one
            // will show by its sequence number.
            ++d.sequence;
            d.due += frameInterval(d);
            continue;
        }
        deliver(d, now);
        updateReadiness(d);
        d.cv.notify_all();
    }
}

void signalFile(OpenFile &f, bool on) {
    if (f.signalled == on)
        return;
    if (on) {
        const char byte = 1;
        if (f.signal < 0 || syscall(SYS_write, f.signal, &byte, 1) != 1)
            return;
    } else {
        char byte;
        if (syscall(SYS_read, f.ready, &byte, 1) != 1)
            return;
    }
    f.signalled = on;
}

} // namespace

Device::~Device() {
    stop();
    if (memory >= 0)
        syscall(SYS_close, memory);
}

void Device::stop() {
    {
        std::lock_guard<std::mutex> lk(m);
        stopProducer = true;
    }
    cv.notify_all();
    if (producer.joinable())
        producer.join();
}

OpenFile::~OpenFile() {
    if (dev) {
        std::lock_guard<std::mutex> lk(dev->m);
        releaseQueue(*dev, *this);
        dev->files.erase(std::remove(dev->files.begin(), dev->files.end(), this), dev->files.end());
        --dev->priorities[priority];
    }
    {
        State &s = state();
        std::lock_guard<std::mutex> lk(s.m);
        const auto it = s.byInode.find(inode);
        if (it != s.byInode.end() && it->second.expired())
            s.byInode.erase(it);
    }
    if (ready >= 0)
        syscall(SYS_close, ready);
    if (signal >= 0)
        syscall(SYS_close, signal);
}

void releaseQueue(Device &d, const OpenFile &f) {
    if (d.owner != &f)
        return;
    streamOff(d);
    d.buffers.clear();
    if (d.memory >= 0)
        syscall(SYS_close, d.memory); // mappings keep their memory
    d.memory = -1;
    d.owner = nullptr;
    d.cv.notify_all();
}

void updateReadiness(Device &d) {
    const bool gone = d.unplugged || d.detached;
    const bool report = gone || !d.streaming || d.waitingForBuffers || !d.done.empty();
    for (OpenFile *f : d.files) {
        signalFile(*f, report);
        if (gone && f->signal >= 0) {
            // No writer left: the descriptor reports hang-up.
            syscall(SYS_close, f->signal);
            f->signal = -1;
        }
    }
}

short pollEvents(const OpenFile &f, short events) {
    Device &d = *f.dev;
    std::lock_guard<std::mutex> lk(d.m);
    if (d.unplugged || d.detached)
        return POLLERR | POLLHUP;
    // Nothing to wait for: not streaming, or nothing queued since the buffers were made.
    if (!d.streaming || (d.waitingForBuffers && (events & (POLLIN | POLLRDNORM))))
        return POLLERR;
    if (!d.done.empty())
        return events & (POLLIN | POLLRDNORM);
    return 0;
}

void fillBuffer(const Device &d, uint32_t i, v4l2_buffer &b) {
    const Buffer &buf = d.buffers[i];
    const uint32_t type = b.type;
    std::memset(&b, 0, sizeof b);
    b.index = i;
    b.type = type;
    b.memory = V4L2_MEMORY_MMAP;
    b.bytesused = buf.bytesused;
    b.field = V4L2_FIELD_NONE;
    b.timestamp = buf.timestamp;
    b.sequence = buf.sequence;
    b.m.offset = buf.offset;
    b.length = buf.length;
    b.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
    if (buf.place == Place::Queued)
        b.flags |= V4L2_BUF_FLAG_QUEUED;
    if (buf.place == Place::Done)
        b.flags |= V4L2_BUF_FLAG_DONE;
    if (buf.error)
        b.flags |= V4L2_BUF_FLAG_ERROR;
    if (buf.maps > 0)
        b.flags |= V4L2_BUF_FLAG_MAPPED;
}

Clock::duration frameInterval(const Device &d) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / d.fps));
}

void startProducer(Device &d) {
    if (d.producer.joinable())
        return;
    d.maker = std::make_unique<FrameMaker>(d.cfg);
    d.producer = std::thread(producerLoop, &d);
    // Named, so that a measurement of the client's own threads can leave the camera out.
    pthread_setname_np(d.producer.native_handle(), "vcam-producer");
}

void streamOn(Device &d) {
    d.streaming = true;
    d.sequence = 0;
    d.due = Clock::now() + frameInterval(d);
    startProducer(d);
    updateReadiness(d);
    d.cv.notify_all();
}

void streamOff(Device &d) {
    d.streaming = false;
    for (auto &buf : d.buffers)
        buf.place = Place::User;
    d.queue.clear();
    d.done.clear();
    d.waitingForBuffers = true;
    updateReadiness(d);
    d.cv.notify_all();
}

int dequeue(Device &d, std::unique_lock<std::mutex> &lk, v4l2_buffer &b, bool nonblock) {
    for (;;) {
        if (d.detached || d.unplugged)
            return -ENODEV;
        if (!d.streaming)
            return -EINVAL;
        if (!d.done.empty())
            break;
        if (nonblock)
            return -EAGAIN;
        d.cv.wait(lk);
    }
    const uint32_t i = d.done.front();
    d.done.pop_front();
    Buffer &buf = d.buffers[i];
    updateReadiness(d);
    if (buf.failed) {
        // The client never sees the buffer: it goes back to the driver.
        writeStderr("video" + std::to_string(d.cfg.number) + ": " + d.producerError);
        buf.place = Place::Queued;
        d.queue.push_back(i);
        return -EIO;
    }
    buf.place = Place::User;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fillBuffer(d, i, b);
    if (d.cfg.badIndexFrame == buf.number)
        b.index = static_cast<uint32_t>(d.cfg.badIndex);
    return 0;
}

} // namespace vcam
