// The virtual camera: preloaded in front of umockdev's library, it answers the open family,
// close, ioctl, mmap/munmap and the stat family for the scenario's /dev/videoN nodes and
// passes every other call on. This part holds the nodes' state, the scenario's
// configuration, the call log and the control interface that the test fixture uses.
#include "device.h"

namespace vcam {

// Never destroyed: producer threads and late close() calls may still run at exit.
State &state() {
    // A function-local static is built once, at the first call from whichever thread gets there,
    // so an interposed call made before this library's own constructors have run still finds a
    // complete State.
    static State *s = new State;
    return *s;
}

// Goes straight to descriptor 2 in a single write, past stdio and its buffers, so the prefix, the
// text and the newline leave together.
void writeStderr(const std::string &text) {
    const std::string line = "vcam: " + text + "\n";
    if (::write(2, line.data(), line.size()) < 0) {
        // Nothing more to be done about a lost diagnostic.
    }
}

// The in-memory log keeps only the latest callLogMax lines, while the file gets each one. Both are
// written under logMutex, which keeps them in the same order.
void logCall(const std::string &line) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.logMutex);
    s.calls.push_back(line);
    if (s.calls.size() > callLogMax)
        s.calls.pop_front();
    if (s.logFd >= 0) {
        const std::string text = line + "\n";
        if (::write(s.logFd, text.data(), text.size()) < 0) {
            // A full disk only loses the log file.
        }
    }
}

// Gives an empty string for success, so a caller can append it unconditionally. An error without a
// known name appears as its number, such as " -> 9999".
std::string errorSuffix(int error) {
    if (error == 0)
        return {};
    const char *name = errnoName(error);
    return std::string(" -> ") + (name ? name : std::to_string(error));
}

// --- configuration ---------------------------------------------------------------------

void detachAll(std::vector<std::shared_ptr<Device>> &devices) {
    // The flags change under the device's lock, but waiters are woken and stop() is called after
    // its release, since a thread woken under the lock would only block again. Clearing the list
    // drops just these references: an open file holds its own and keeps its Device alive.
    for (const auto &d : devices) {
        {
            std::lock_guard<std::mutex> lk(d->m);
            d->detached = true;
            d->streaming = false;
            updateReadiness(*d);
        }
        d->cv.notify_all();
        d->stop();
    }
    devices.clear();
}

uint32_t deviceCaps(const Node &n) {
    return (n.kind == Kind::Capture ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE) |
           V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
}

std::shared_ptr<Device> makeDevice(const Node &n, const Scenario &scenario) {
    auto d = std::make_shared<Device>();
    d->cfg = n;
    // V4L2_CAP_DEVICE_CAPS tells clients that the node's own capabilities are reported separately
    // from those of the whole camera, which the loop below gathers.
    d->allCaps = V4L2_CAP_DEVICE_CAPS;
    d->fps = n.fps;
    for (const auto &other : scenario.nodes)
        if (sameCamera(n, other))
            d->allCaps |= deviceCaps(other);
    // The node starts in its first format, at the largest size of a stepwise range or else the
    // first size listed, with 640x480 where none is. ratesFor() must return at least one rate for
    // this choice, because front() of an empty list is undefined.
    if (!n.formats.empty()) {
        const Format &f = n.formats.front();
        d->fourcc = f.fourcc;
        d->width = f.stepwise ? f.max.width : f.sizes.empty() ? 640 : f.sizes.front().width;
        d->height = f.stepwise ? f.max.height : f.sizes.empty() ? 480 : f.sizes.front().height;
        d->fps = n.ratesFor(d->fourcc, d->width, d->height).front();
    }
    return d;
}

void applyScenario(const Scenario &scenario) {
    // The old timeline has to end before the devices are exchanged, or its events would act on the
    // new scenario's nodes.
    stopHotplug();
    std::vector<std::shared_ptr<Device>> fresh;
    for (const auto &n : scenario.nodes) {
        auto d = makeDevice(n, scenario);
        // A node that is plugged in later is in the list from the start, so deviceByPath() finds
        // it and vcam_plug() can name it.
        d->unplugged = d->removed = !n.presentAtStart();
        fresh.push_back(std::move(d));
    }
    std::vector<std::shared_ptr<Device>> old;
    {
        State &s = state();
        std::lock_guard<std::mutex> lk(s.m);
        // Only the exchange happens under the state's lock. The old devices are detached after it,
        // so stopping them does not hold up lookups by other threads.
        old.swap(s.devices);
        s.devices = std::move(fresh);
        s.scenario = scenario;
    }
    detachAll(old);
    {
        State &s = state();
        std::lock_guard<std::mutex> lk(s.logMutex);
        s.calls.clear();
    }
    // Before the timeline starts, so that the hook hears of the cameras in order.
    Scenario present;
    for (const auto &n : scenario.nodes)
        if (n.presentAtStart())
            present.nodes.push_back(n);
    if (!present.nodes.empty()) {
        Hotplug &h = state().hotplug;
        std::unique_lock<std::mutex> lk(h.m);
        // The hook is copied under the lock and called without it, so that a hook may call
        // vcam_set_hotplug_hook() without deadlocking. The description it gets is a temporary,
        // gone once the hook returns; a hook must copy what it wants to keep.
        const auto hook = h.hook;
        void *context = h.hookContext;
        lk.unlock();
        if (hook)
            hook(context, "add", umockdevDescription(present).c_str());
    }
    startHotplug(scenario);
}

// Runs inside call_once, so nothing called from here may reach ensureInit() on the same thread, or
// it would wait for itself. A scenario that cannot be read or parsed is reported and leaves the
// library without nodes.
void initFromEnvironment() {
    State &s = state();
    if (const char *log = std::getenv("VCAM_LOG"); log && *log) {
        // A direct system call, because open() would enter this library's own version. O_APPEND
        // puts each write at the end of the file, even when several processes log to it.
        s.logFd = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (s.logFd < 0)
            writeStderr(std::string("cannot open the call log ") + log + ": " +
                        std::strerror(errno));
    }
    const char *path = std::getenv("VCAM_SCENARIO");
    if (!path || !*path)
        return;
    std::vector<unsigned char> bytes;
    if (!readWholeFile(path, bytes)) {
        writeStderr(std::string("cannot read the scenario ") + path + ": " + std::strerror(errno));
        return;
    }
    std::string dir = path;
    // Relative names in the scenario are based on its directory: "tests/cam.txt" gives "tests",
    // and a bare "cam.txt" gives ".".
    dir = dir.find('/') == std::string::npos ? "." : dir.substr(0, dir.rfind('/'));
    Scenario scenario;
    std::string error;
    if (!parseScenario(std::string(bytes.begin(), bytes.end()), dir, scenario, error)) {
        writeStderr(std::string(path) + ": " + error);
        return;
    }
    applyScenario(scenario);
}

void ensureInit() {
    static std::once_flag once;
    std::call_once(once, initFromEnvironment);
}

std::shared_ptr<Device> deviceByPath(const char *path) {
    // The prefix is tested before ensureInit(), so other paths cost one comparison and never
    // trigger the configuration. A name such as "/dev/videofoo" gets past it but matches no node
    // below.
    if (!path || std::strncmp(path, "/dev/video", 10) != 0)
        return nullptr;
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lk(s.m);
    // Unplugged nodes are found too; a caller that cares must look at the device's flags.
    for (const auto &d : s.devices)
        if (d->cfg.path() == path)
            return d;
    return nullptr;
}

std::shared_ptr<OpenFile> fileByFd(int fd, bool passedOn) {
    State &s = state();
    if (fd < 0 || !s.anyHandles)
        return nullptr;
    {
        std::lock_guard<std::mutex> lk(s.m);
        // Without a known pipe there is nothing that an fstat could recognise, so the system call
        // is saved.
        if (s.byInode.empty())
            return nullptr;
        const auto it = s.handles.find(fd);
        if (it != s.handles.end())
            return it->second;
        if (!passedOn)
            return nullptr;
    }
    // A descriptor the library did not hand out may still be one of its pipes, passed on
    // (over a socket, or dup'ed behind the library's back).
    struct stat st {};
    if (real().fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return nullptr;
    std::lock_guard<std::mutex> lk(s.m);
    // The lock was free during the fstat, so the table is searched anew. The entry is a weak
    // reference, and lock() gives null if the last descriptor's file has gone meanwhile.
    const auto it = s.byInode.find(st.st_ino);
    auto file = it == s.byInode.end() ? nullptr : it->second.lock();
    if (file) {
        // Remembering the descriptor spares the next call the fstat. It is counted as a handle
        // because forgetDescriptor() will subtract one for it. The locks are taken in the order
        // state, then device, as elsewhere here.
        s.handles[fd] = file;
        s.anyHandles = true;
        std::lock_guard<std::mutex> dl(file->dev->m);
        ++file->dev->handles;
    }
    return file;
}

// A descriptor still in the table must be forgotten first: overwriting its entry would leave the
// earlier device's handle count one too high.
void adoptDescriptor(int fd, const std::shared_ptr<OpenFile> &f) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.m);
    s.handles[fd] = f;
    s.anyHandles = true;
    std::lock_guard<std::mutex> dl(f->dev->m);
    ++f->dev->handles;
}

std::shared_ptr<OpenFile> forgetDescriptor(int fd) {
    std::shared_ptr<OpenFile> f;
    {
        State &s = state();
        std::lock_guard<std::mutex> lk(s.m);
        const auto it = fd >= 0 ? s.handles.find(fd) : s.handles.end();
        if (it == s.handles.end())
            return nullptr;
        // The reference is moved out before the entry is erased, so erasing cannot run the
        // OpenFile's destructor under the state's lock. If it was the last one, the destructor
        // runs when the caller drops the result.
        f = std::move(it->second);
        s.handles.erase(it);
        s.anyHandles = !s.handles.empty();
    }
    {
        std::lock_guard<std::mutex> lk(f->dev->m);
        --f->dev->handles;
    }
    forgetEpoll(fd);
    return f;
}

std::shared_ptr<Device> deviceByFd(int fd) {
    const auto f = fileByFd(fd);
    return f ? f->dev : nullptr;
}

} // namespace vcam

using namespace vcam;

// --- control interface -------------------------------------------------------------------

namespace {

// Allocated with malloc to match the free() in vcam_free(). Returns null when memory runs out.
char *copyText(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p)
        std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

} // namespace

VCAM_EXPORT int vcam_configure(const char *text, const char *baseDir, char *error,
                               size_t errorSize) {
    // The environment's scenario is applied first; otherwise a later first use of a node would
    // load it over the one configured here.
    ensureInit();
    Scenario scenario;
    std::string message;
    if (!parseScenario(text ? text : "", baseDir ? baseDir : "", scenario, message)) {
        if (error && errorSize > 0) {
            // strncpy() leaves a text that is too long without a terminator, hence the zero
            // written by hand: a buffer of 8 gets at most 7 characters.
            std::strncpy(error, message.c_str(), errorSize - 1);
            error[errorSize - 1] = '\0';
        }
        return -1;
    }
    applyScenario(scenario);
    return 0;
}

namespace {

// The nodes plugged in now.
Scenario presentNodes() {
    // Copies the configurations under the locks, so callers can build their text from them without
    // holding any.
    State &s = state();
    std::lock_guard<std::mutex> lk(s.m);
    Scenario present;
    for (const auto &d : s.devices) {
        std::lock_guard<std::mutex> dl(d->m);
        if (!d->unplugged)
            present.nodes.push_back(d->cfg);
    }
    return present;
}

int nodeNumber(const char *node) {
    const auto d = deviceByPath(node);
    return d ? d->cfg.number : -1;
}

} // namespace

VCAM_EXPORT char *vcam_describe(void) {
    ensureInit();
    return copyText(umockdevDescription(presentNodes()));
}

VCAM_EXPORT char *vcam_nodes(void) {
    ensureInit();
    std::string out;
    // Binding the loop to a member of the returned temporary keeps the whole Scenario alive until
    // the loop ends.
    for (const auto &n : presentNodes().nodes)
        out += (out.empty() ? "" : " ") + n.path();
    return copyText(out);
}

// Does not initialise the library, so a hook set before the first use also hears of the cameras in
// the environment's scenario. Hook and context change under one lock and are never seen
// mismatched.
VCAM_EXPORT void vcam_set_hotplug_hook(vcam_hotplug_hook hook, void *context) {
    Hotplug &h = state().hotplug;
    std::lock_guard<std::mutex> lk(h.m);
    h.hook = hook;
    h.hookContext = context;
}

VCAM_EXPORT int vcam_unplug(const char *node) {
    const int n = nodeNumber(node);
    return n < 0 ? -1 : unplugCamera(n);
}

VCAM_EXPORT int vcam_plug(const char *node) {
    const int n = nodeNumber(node);
    return n < 0 ? -1 : plugCamera(n);
}

VCAM_EXPORT int vcam_plug_scenario(const char *text, const char *baseDir, char *error,
                                   size_t errorSize) {
    ensureInit();
    Scenario extra;
    std::string message;
    // plugScenario() is reached only with a text that parsed; either step leaves its message for
    // the code below.
    if (parseScenario(text ? text : "", baseDir ? baseDir : "", extra, message) &&
        plugScenario(extra, message) == 0)
        return 0;
    if (error && errorSize > 0) {
        std::strncpy(error, message.c_str(), errorSize - 1);
        error[errorSize - 1] = '\0';
    }
    return -1;
}

VCAM_EXPORT char *vcam_calls(void) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.logMutex);
    std::string out;
    for (const auto &line : s.calls)
        out += line + "\n";
    return copyText(out);
}

VCAM_EXPORT void vcam_clear_calls(void) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.logMutex);
    s.calls.clear();
}

// Finds only frames still among the kept ones; an older frame that was dropped gives -1, like an
// unknown node. The caller owns the returned bytes and releases them with vcam_free().
VCAM_EXPORT int vcam_frame(const char *node, long number, vcam_frame_info *info,
                           unsigned char **data, size_t *size) {
    const auto d = deviceByPath(node);
    if (!d)
        return -1;
    std::lock_guard<std::mutex> lk(d->m);
    for (const auto &f : d->kept) {
        if (f.number != number)
            continue;
        if (info)
            *info = {f.number, f.fourcc, f.width, f.height};
        // At least one byte is requested, so an empty frame still yields a real pointer and null
        // means only that memory ran out. The bytes are left out unless both data and size are
        // given.
        if (data && size) {
            *size = f.bytes.size();
            *data = static_cast<unsigned char *>(std::malloc(std::max<size_t>(1, f.bytes.size())));
            if (!*data)
                return -1;
            std::memcpy(*data, f.bytes.data(), f.bytes.size());
        }
        return 0;
    }
    return -1;
}

VCAM_EXPORT int vcam_state(const char *node, vcam_node_state *st) {
    const auto d = deviceByPath(node);
    if (!d || !st)
        return -1;
    // All fields are read under one lock, so they describe the same moment.
    std::lock_guard<std::mutex> lk(d->m);
    st->fourcc = d->fourcc;
    st->width = d->width;
    st->height = d->height;
    st->streaming = d->streaming ? 1 : 0;
    st->frames = d->delivered;
    st->open_handles = d->handles;
    st->buffers = static_cast<int>(d->buffers.size());
    st->unplugged = d->unplugged ? 1 : 0;
    return 0;
}

VCAM_EXPORT void vcam_free(void *p) {
    std::free(p);
}
