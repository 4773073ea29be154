#include "testbed.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vcam {
namespace {

// The sysfs paths of the devices ("P:" lines) in a umockdev description.
std::vector<std::string> devicePaths(const std::string &description) {
    std::vector<std::string> out;
    std::istringstream in(description);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 3, "P: ") == 0)
            out.push_back("/sys" + line.substr(3));
    return out;
}

bool present(const std::string &root, const std::string &path) {
    struct stat st {};
    return ::lstat((root + path).c_str(), &st) == 0;
}

} // namespace

bool applyHotplug(UMockdevTestbed *testbed, const char *action, const char *description,
                  std::string &error) {
    gchar *rootDir = umockdev_testbed_get_root_dir(testbed);
    const std::string root = rootDir;
    g_free(rootDir);
    auto paths = devicePaths(description);
    // Parents before children when adding, children first when removing, as the kernel
    // announces them.
    std::sort(paths.begin(), paths.end(),
              [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
    if (std::strcmp(action, "add") == 0) {
        if (!paths.empty() && std::all_of(paths.begin(), paths.end(),
                                          [&](const std::string &p) { return present(root, p); }))
            return true;
        GError *gerror = nullptr;
        if (!umockdev_testbed_add_from_string(testbed, description, &gerror)) {
            error = gerror ? gerror->message : "unknown error";
            if (gerror)
                g_error_free(gerror);
            return false;
        }
        // Adding announces each device ("add") by itself.
        return true;
    }
    std::reverse(paths.begin(), paths.end());
    // umockdev announces only a device that is still there, while a program that hears
    // "remove" and enumerates must not find it any more; so each node leaves its class
    // first (which enumeration by subsystem reads), then is announced, then removed.
    for (const auto &p : paths) {
        if (!present(root, p))
            continue;
        const auto cls = p.rfind("/video4linux/");
        if (cls != std::string::npos)
            ::unlink((root + "/sys/class" + p.substr(cls)).c_str());
        umockdev_testbed_uevent(testbed, p.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, p.c_str());
    }
    return true;
}

} // namespace vcam
