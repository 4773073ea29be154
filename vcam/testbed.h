// The udev side of plugging cameras in and out: umockdev testbed changes made from a device
// description, shared by the in-process fixture and vcam-testbed (vcam-run's helper).
#pragma once

#include <string>
#include <umockdev.h>

namespace vcam {

// Applies a hot-plug of the device library's hook ("add" or "remove" with the umockdev
// description of the devices concerned) to the testbed: the devices appear and are announced,
// or are announced and vanish. Devices that are there already are not added again, nor are
// absent ones removed. False with the reason in error when umockdev refuses them.
bool applyHotplug(UMockdevTestbed *testbed, const char *action, const char *description,
                  std::string &error);

} // namespace vcam
