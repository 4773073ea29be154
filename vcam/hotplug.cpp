// Run-time hot-plug: cameras unplugged and plugged in while the program runs, on the
// scenario's timings, after a frame count, or when the test fixture says so. The V4L2 side
// happens here; the udev side is the hook's (the fixture's umockdev testbed).
#include "device.h"

#include <sys/socket.h>
#include <sys/un.h>

namespace vcam {
namespace {

// Under vcam-run the testbed is vcam-testbed's, in another process: it hears of the plug
// on its socket ("ACTION\nDESCRIPTION", one datagram).
void tellTestbed(const char *action, const std::string &description) {
    const char *path = std::getenv("VCAM_HOTPLUG_SOCKET");
    // With no socket named there is nobody to tell, so an unset or empty variable is not an error.
    if (!path || !*path)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit as well, so a path exactly as long as sun_path is refused; the
    // strcpy below relies on this.
    if (std::strlen(path) >= sizeof address.sun_path) {
        writeStderr(std::string("the hot-plug socket path is too long: ") + path);
        return;
    }
    std::strcpy(address.sun_path, path);
    const std::string message = std::string(action) + "\n" + description;
    // Past umockdev, which takes over sockets.
    const int fd = static_cast<int>(rawSyscall(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd < 0 || rawSyscall(SYS_sendto, fd, reinterpret_cast<long>(message.data()),
                             static_cast<long>(message.size()), 0, reinterpret_cast<long>(&address),
                             sizeof address) < 0)
        writeStderr(std::string("cannot tell the testbed of a hot-plug: ") + std::strerror(errno));
    if (fd >= 0)
        rawSyscall(SYS_close, fd);
}

// Takes h.m itself, so callers must not hold it. The hook is copied out and called after the lock
// is released, so it can call functions that lock h.m, such as announceGone.
void tellHook(const char *action, const Scenario &nodes) {
    if (nodes.nodes.empty())
        return;
    vcam_hotplug_hook hook = nullptr;
    void *context = nullptr;
    {
        Hotplug &h = state().hotplug;
        std::lock_guard<std::mutex> lk(h.m);
        hook = h.hook;
        context = h.hookContext;
    }
    const std::string description = umockdevDescription(nodes);
    if (hook)
        hook(context, action, description.c_str());
    else
        tellTestbed(action, description);
}

// The current devices of node `number`'s camera. Called with s.m held.
std::vector<std::shared_ptr<Device>> cameraOfLocked(const State &s, int number) {
    const Node *node = nullptr;
    for (const auto &d : s.devices)
        if (d->cfg.number == number)
            node = &d->cfg;
    std::vector<std::shared_ptr<Device>> group;
    if (node)
        for (const auto &d : s.devices)
            if (sameCamera(d->cfg, *node))
                group.push_back(d);
    return group;
}

// The shared pointers keep the devices alive after s.m is released, even if plugCamera replaces
// them in the list meanwhile.
std::vector<std::shared_ptr<Device>> cameraOf(int number) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.m);
    return cameraOfLocked(s, number);
}

// Called with h.m held. Both times of a node count from base, and a negative one adds no event:
// unplug 2 and plug 5 leave it away from second 2 to second 5. The stable sort keeps an unplug
// ahead of the same node's plug when their times are equal.
void addTimeline(Hotplug &h, const std::vector<Node> &nodes, Clock::time_point base) {
    const auto at = [base](double seconds) {
        return base +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    for (const auto &n : nodes) {
        if (n.unplugAfterTime >= 0)
            h.timeline.push_back({at(n.unplugAfterTime), n.number, false});
        if (n.plugAfterTime >= 0)
            h.timeline.push_back({at(n.plugAfterTime), n.number, true});
    }
    std::stable_sort(h.timeline.begin(), h.timeline.end(),
                     [](const Hotplug::Event &a, const Hotplug::Event &b) { return a.at < b.at; });
}

// Holds h.m except around unplugCamera and plugCamera, whose tellHook locks it again. Each pass
// rechecks everything, so spurious or early wake-ups do no harm.
void hotplugLoop() {
    Hotplug &h = state().hotplug;
    std::unique_lock<std::mutex> lk(h.m);
    while (!h.stop) {
        if (!h.gone.empty()) {
            const int number = h.gone.front();
            h.gone.pop_front();
            lk.unlock();
            unplugCamera(number);
            lk.lock();
            continue;
        }
        if (h.timeline.empty()) {
            h.cv.wait(lk);
            continue;
        }
        // A copy, because the entry is erased and the vector can change while the lock is
        // released.
        const Hotplug::Event e = h.timeline.front();
        if (Clock::now() < e.at) {
            h.cv.wait_until(lk, e.at);
            continue;
        }
        h.timeline.erase(h.timeline.begin());
        lk.unlock();
        if (e.plug)
            plugCamera(e.node);
        else
            unplugCamera(e.node);
        lk.lock();
    }
}

} // namespace

// Called with d.m held, as unplugCamera does.
void unplugDevice(Device &d) {
    d.unplugged = true;
    // What the driver held comes back marked as failed, as videobuf2 returns it.
    for (const uint32_t i : d.queue) {
        d.buffers[i].error = true;
        d.buffers[i].place = Place::Done;
        d.done.push_back(i);
    }
    d.queue.clear();
    updateReadiness(d);
    d.cv.notify_all();
}

// h.thread must not be joinable here: assigning over a running std::thread terminates the program.
// The new thread waits for h.m until this returns.
void startHotplug(const Scenario &scenario) {
    Hotplug &h = state().hotplug;
    std::lock_guard<std::mutex> lk(h.m);
    h.stop = false;
    addTimeline(h, scenario.nodes, Clock::now());
    h.thread = std::thread(hotplugLoop);
}

void stopHotplug() {
    Hotplug &h = state().hotplug;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lk(h.m);
        h.stop = true;
        thread.swap(h.thread);
    }
    h.cv.notify_all();
    // Joined without h.m, which the loop needs in order to see stop and return.
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> lk(h.m);
    h.timeline.clear();
    h.gone.clear();
}

// Only queues the number, leaving the unplugging to the hotplug thread, so a caller may hold the
// device lock that unplugCamera takes.
void announceGone(int number) {
    Hotplug &h = state().hotplug;
    {
        std::lock_guard<std::mutex> lk(h.m);
        h.gone.push_back(number);
    }
    h.cv.notify_all();
}

// A device already unplugged but not yet removed is only announced. Returns -1, announcing
// nothing, when the number is unknown or the whole camera was removed before.
int unplugCamera(int number) {
    Scenario gone;
    for (const auto &d : cameraOf(number)) {
        std::lock_guard<std::mutex> lk(d->m);
        if (!d->unplugged)
            unplugDevice(*d);
        if (!d->removed) {
            d->removed = true;
            gone.nodes.push_back(d->cfg);
        }
    }
    if (gone.nodes.empty())
        return -1;
    tellHook("remove", gone);
    return 0;
}

// Puts fresh devices in the old ones' places; files still open keep the old, unplugged device.
int plugCamera(int number) {
    Scenario plugged;
    {
        State &s = state();
        std::lock_guard<std::mutex> lk(s.m);
        const auto group = cameraOfLocked(s, number);
        for (const auto &d : group) {
            std::lock_guard<std::mutex> dl(d->m);
            // Checked for the whole camera before anything is replaced: if one of its two nodes is
            // still present, neither is plugged.
            if (!d->unplugged || !d->removed)
                return -1;
        }
        for (auto &d : s.devices)
            if (std::find(group.begin(), group.end(), d) != group.end()) {
                d = makeDevice(d->cfg, s.scenario);
                plugged.nodes.push_back(d->cfg);
            }
    }
    if (plugged.nodes.empty())
        return -1;
    tellHook("add", plugged);
    return 0;
}

int plugScenario(const Scenario &extra, std::string &error) {
    Scenario plugged;
    {
        State &s = state();
        std::lock_guard<std::mutex> lk(s.m);
        // All numbers are checked first, so a clash leaves the state unchanged.
        for (const auto &n : extra.nodes)
            for (const auto &d : s.devices)
                if (d->cfg.number == n.number) {
                    error = "node " + n.path() + " is configured already";
                    return -1;
                }
        // The scenario gets all the new nodes before makeDevice is handed it for the first one.
        for (const auto &n : extra.nodes)
            s.scenario.nodes.push_back(n);
        for (const auto &n : extra.nodes) {
            auto d = makeDevice(n, s.scenario);
            // An absent node starts with both flags set, the state plugCamera requires.
            d->unplugged = d->removed = !n.presentAtStart();
            if (!d->unplugged)
                plugged.nodes.push_back(n);
            s.devices.push_back(std::move(d));
        }
    }
    {
        Hotplug &h = state().hotplug;
        std::lock_guard<std::mutex> lk(h.m);
        addTimeline(h, extra.nodes, Clock::now());
    }
    // A new event may be due before the one the loop is sleeping towards.
    state().hotplug.cv.notify_all();
    tellHook("add", plugged);
    return 0;
}

} // namespace vcam
