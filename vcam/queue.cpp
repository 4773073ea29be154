// A node's buffer queue: the frames its producer thread makes, paced at the scenario's
// rate and written into the queued buffers as they are dequeued.
#include "device.h"

namespace vcam {

// Frees the buffer queue that descriptor fd owns. Called with d.m held.
void releaseQueue(Device &d, int fd) {
    if (d.owner != fd)
        return;
    d.streaming = false;
    d.buffers.clear();
    d.queue.clear();
    d.owner = -1;
    d.cv.notify_all();
}

timeval toTimeval(Clock::time_point t) {
    // steady_clock is CLOCK_MONOTONIC on Linux, as V4L2 timestamps are.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
    return {static_cast<time_t>(us.count() / 1000000),
            static_cast<suseconds_t>(us.count() % 1000000)};
}

void fillBuffer(const Device &d, uint32_t i, bool done, v4l2_buffer &b) {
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
    if (buf.queued)
        b.flags |= V4L2_BUF_FLAG_QUEUED;
    if (done)
        b.flags |= V4L2_BUF_FLAG_DONE;
    if (buf.error)
        b.flags |= V4L2_BUF_FLAG_ERROR;
    if (buf.maps > 0)
        b.flags |= V4L2_BUF_FLAG_MAPPED;
}

void producerLoop(Device *d) {
    std::unique_lock<std::mutex> lk(d->m);
    for (;;) {
        d->cv.wait(lk, [d] { return d->stopProducer || (d->wanted && !(d->readyKey == d->want)); });
        if (d->stopProducer)
            return;
        const FrameKey key = d->want;
        lk.unlock();
        Frame frame;
        std::string error;
        const bool ok = d->maker->make(key.number, key.fourcc, key.width, key.height, frame, error);
        lk.lock();
        d->ready = std::move(frame);
        d->readyKey = key;
        d->readyOk = ok;
        d->producerError = error;
        d->cv.notify_all();
    }
}

// Asks the producer for the node's next frame in the current format. Called with d.m held.
void wantNext(Device &d) {
    d.want = {d.delivered, d.fourcc, d.width, d.height};
    d.wanted = true;
    if (!d.producer.joinable()) {
        d.maker = std::make_unique<FrameMaker>(d.cfg);
        d.producer = std::thread(producerLoop, &d);
    }
    d.cv.notify_all();
}

Clock::duration frameInterval(const Device &d) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / d.cfg.fps));
}

void keepFrame(Device &d, Frame &&f) {
    d.keptBytes += f.bytes.size();
    d.kept.push_back(std::move(f));
    while (d.kept.size() > 2 && (d.keptBytes > keptFramesBytes || d.kept.size() > keptFramesMax)) {
        d.keptBytes -= d.kept.front().bytes.size();
        d.kept.pop_front();
    }
}

int dequeue(int fd, Device &d, std::unique_lock<std::mutex> &lk, v4l2_buffer &b, bool nonblock) {
    for (;;) {
        if (d.detached || d.unplugged)
            return -ENODEV;
        if (!d.streaming)
            return -EINVAL;
        if (d.cfg.unplugAfter >= 0 && d.delivered >= d.cfg.unplugAfter) {
            unplugDevice(d);
            announceGone(d.cfg.number);
            return -ENODEV;
        }
        const bool stalled = d.cfg.stallAfter >= 0 && d.delivered >= d.cfg.stallAfter;
        if (stalled || d.queue.empty()) {
            if (nonblock)
                return -EAGAIN;
            d.cv.wait(lk);
            continue;
        }
        if (Clock::now() < d.due) {
            if (nonblock)
                return -EAGAIN;
            d.cv.wait_until(lk, d.due);
            continue;
        }
        const FrameKey key{d.delivered, d.fourcc, d.width, d.height};
        if (!(d.want == key) || !d.wanted)
            wantNext(d);
        if (!(d.readyKey == key)) {
            d.cv.wait(lk);
            continue;
        }
        break;
    }
    if (!d.readyOk) {
        writeStderr("video" + std::to_string(d.cfg.number) + ": " + d.producerError);
        return -EIO;
    }
    const uint32_t i = d.queue.front();
    d.queue.pop_front();
    Buffer &buf = d.buffers[i];
    buf.queued = false;
    Frame frame = std::move(d.ready);
    d.readyKey = FrameKey{};
    const size_t n = std::min<size_t>(frame.bytes.size(), buf.length);
    if (n > 0 && pwrite(fd, frame.bytes.data(), n, buf.offset) != static_cast<ssize_t>(n))
        return -EIO;
    buf.bytesused = static_cast<uint32_t>(n);
    buf.timestamp = toTimeval(d.due);
    buf.sequence = d.sequence++;
    const long number = d.delivered++;
    keepFrame(d, std::move(frame));

    const auto interval = frameInterval(d);
    const auto now = Clock::now();
    d.due += interval;
    // After a pause, catch up by at most the queued buffers' worth of frames, as a driver
    // whose buffers filled up meanwhile would.
    const auto floor =
        now - interval * static_cast<long>(std::max<size_t>(1, d.buffers.size()) - 1);
    if (d.due < floor)
        d.due = floor;
    wantNext(d);

    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fillBuffer(d, i, true, b);
    if (d.cfg.badIndexFrame == number)
        b.index = static_cast<uint32_t>(d.cfg.badIndex);
    return 0;
}

} // namespace vcam
