// Forking while a camera streams. Only the forking thread lives on in the child, so a lock
// another thread held at that moment (the producer's, one inside an ioctl) would stay held
// there for ever, and the child's close() of an inherited node, or any other call it makes
// before exec, would hang. As a kernel driver never does that, fork waits until no thread is
// inside the library: prepare takes every lock in the order the library nests them (the
// state, each node, the hot-plug timeline, the call log, epoll), and parent and child let go.
#include "device.h"

#include <new>
#include <pthread.h>

namespace vcam {
namespace {

// The nodes whose locks fork holds, with the state's lock held. Every node a descriptor,
// mapping or open file can still reach, not only those the scenario lists now.
std::vector<std::shared_ptr<Device>> &heldDevices() {
    static auto *held = new std::vector<std::shared_ptr<Device>>; // never destroyed, as the state
    return *held;
}

void collectDevices(State &s, std::vector<std::shared_ptr<Device>> &out) {
    const auto add = [&out](const std::shared_ptr<Device> &d) {
        if (d && std::find(out.begin(), out.end(), d) == out.end())
            out.push_back(d);
    };
    for (const auto &d : s.devices)
        add(d);
    for (const auto &h : s.handles)
        add(h.second->dev);
    for (const auto &f : s.byInode)
        if (const auto file = f.second.lock())
            add(file->dev);
    for (const auto &m : s.mappings)
        add(m.second.dev);
}

void prepare() {
    State &s = state();
    s.m.lock();
    auto &held = heldDevices();
    collectDevices(s, held);
    for (const auto &d : held)
        d->m.lock();
    s.hotplug.m.lock();
    s.logMutex.lock();
    epollMutex().lock();
}

void release() {
    State &s = state();
    epollMutex().unlock();
    s.logMutex.unlock();
    s.hotplug.m.unlock();
    for (const auto &d : heldDevices())
        d->m.unlock();
    s.m.unlock();
}

void parent() {
    release();
    heldDevices().clear();
}

// The threads that ran the nodes' clocks and the hot-plug timeline are not in the child:
// they are let go of rather than joined, and a later STREAMON starts a producer anew. Their
// condition variables may still count those threads as waiters, which would make a notify
// wait for them, so the child gets fresh ones (the old are left undestroyed for that reason).
void child() {
    State &s = state();
    for (const auto &d : heldDevices()) {
        if (d->producer.joinable())
            d->producer.detach();
        new (&d->cv) std::condition_variable;
    }
    if (s.hotplug.thread.joinable())
        s.hotplug.thread.detach();
    new (&s.hotplug.cv) std::condition_variable;
    release();
    heldDevices().clear();
}

[[gnu::constructor]] void registerForkHandlers() {
    if (const int error = pthread_atfork(prepare, parent, child))
        writeStderr(std::string("cannot make fork safe: ") + std::strerror(error));
}

} // namespace
} // namespace vcam

using namespace vcam;

VCAM_EXPORT int vcam_hold(const char *node, void (*inside)(void *context), void *context) {
    const auto d = deviceByPath(node);
    if (!d || !inside)
        return -1;
    State &s = state();
    std::lock_guard<std::mutex> lk(s.m);
    std::lock_guard<std::mutex> dl(d->m);
    inside(context);
    return 0;
}
