// vcam-testbed --preload LIST DESCRIPTION -- COMMAND [ARGS...]
//
// vcam-run's helper: holds the umockdev testbed of a scenario's cameras while COMMAND runs
// with LD_PRELOAD=LIST, and applies to it the hot-plugs that the device library in COMMAND's
// processes reports on the datagram socket named in VCAM_HOTPLUG_SOCKET, so that their udev
// monitors hear of cameras coming and going. Exits with COMMAND's status (128 + signal when
// it was killed), or 2 when it cannot set the testbed up.
#include "testbed.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <glib-unix.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Run {
    UMockdevTestbed *testbed = nullptr;
    GMainLoop *loop = nullptr;
    GPid child = 0;
    int status = 0;
    int socket = -1;
};

int usage() {
    std::fprintf(stderr, "usage: vcam-testbed --preload LIST DESCRIPTION -- COMMAND [ARGS...]\n");
    return 2;
}

gboolean hotplugArrived(gint fd, GIOCondition, gpointer data) {
    auto *run = static_cast<Run *>(data);
    std::vector<char> message(1 << 20);
    const ssize_t n = recv(fd, message.data(), message.size() - 1, MSG_DONTWAIT);
    if (n <= 0)
        return G_SOURCE_CONTINUE;
    message[static_cast<size_t>(n)] = '\0';
    // "ACTION\nDESCRIPTION"
    char *newline = std::strchr(message.data(), '\n');
    if (!newline)
        return G_SOURCE_CONTINUE;
    *newline = '\0';
    std::string error;
    if (!vcam::applyHotplug(run->testbed, message.data(), newline + 1, error))
        std::fprintf(stderr, "vcam-testbed: umockdev refused the devices: %s\n", error.c_str());
    return G_SOURCE_CONTINUE;
}

void childEnded(GPid, gint status, gpointer data) {
    auto *run = static_cast<Run *>(data);
    run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    g_main_loop_quit(run->loop);
}

// A signal that would end this helper goes to the command instead, which then ends.
gboolean passSignal(gpointer data) {
    auto *pair = static_cast<std::pair<Run *, int> *>(data);
    kill(pair->first->child, pair->second);
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 6 || std::strcmp(argv[1], "--preload") != 0 || std::strcmp(argv[4], "--") != 0)
        return usage();
    const char *preload = argv[2];
    std::ifstream in(argv[3]);
    if (!in) {
        std::fprintf(stderr, "vcam-testbed: cannot read %s\n", argv[3]);
        return 2;
    }
    std::stringstream description;
    description << in.rdbuf();

    // Ended with vcam-run, whose shell does not pass a signal on: the command then ends too.
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
        return 2;

    Run run;
    // Sets UMOCKDEV_DIR, which the command inherits.
    run.testbed = umockdev_testbed_new();
    gchar *root = umockdev_testbed_get_root_dir(run.testbed);
    const std::string socketPath = std::string(root) + "/vcam-hotplug";
    g_free(root);
    std::string error;
    if (!description.str().empty() &&
        !vcam::applyHotplug(run.testbed, "add", description.str().c_str(), error)) {
        std::fprintf(stderr, "vcam-testbed: umockdev refused the devices: %s\n", error.c_str());
        g_object_unref(run.testbed);
        return 2;
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "vcam-testbed: the socket path %s is too long\n", socketPath.c_str());
        g_object_unref(run.testbed);
        return 2;
    }
    std::strcpy(address.sun_path, socketPath.c_str());
    run.socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (run.socket < 0 ||
        bind(run.socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "vcam-testbed: cannot make the socket %s: %s\n", socketPath.c_str(),
                     std::strerror(errno));
        g_object_unref(run.testbed);
        return 2;
    }
    g_setenv("VCAM_HOTPLUG_SOCKET", socketPath.c_str(), TRUE);
    g_setenv("LD_PRELOAD", preload, TRUE);

    GError *gerror = nullptr;
    if (!g_spawn_async(nullptr, argv + 5, nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_CHILD_INHERITS_STDIN | G_SPAWN_LEAVE_DESCRIPTORS_OPEN),
                       nullptr, nullptr, &run.child, &gerror)) {
        std::fprintf(stderr, "vcam-testbed: cannot run %s: %s\n", argv[5],
                     gerror ? gerror->message : "unknown error");
        if (gerror)
            g_error_free(gerror);
        close(run.socket);
        g_object_unref(run.testbed);
        return 127;
    }
    run.loop = g_main_loop_new(nullptr, FALSE);
    g_child_watch_add(run.child, childEnded, &run);
    g_unix_fd_add(run.socket, G_IO_IN, hotplugArrived, &run);
    std::pair<Run *, int> signals[] = {{&run, SIGTERM}, {&run, SIGINT}, {&run, SIGHUP}};
    for (auto &s : signals)
        g_unix_signal_add(s.second, passSignal, &s);
    g_main_loop_run(run.loop);
    g_main_loop_unref(run.loop);
    close(run.socket);
    g_object_unref(run.testbed);
    return run.status;
}
