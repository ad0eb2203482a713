// Vendor detection on simulated machines with several display functions on several buses.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "front/vgabios.h"
#include "hw/flags.h"
#include "sim/machine.h"

namespace {

std::string device_table(const char* type, int bus, int device, const std::string& extra) {
    return std::string("[[device]]\ntype = \"") + type + "\"\nbus = " + std::to_string(bus) +
           "\ndevice = " + std::to_string(device) + "\n" + extra + "\n";
}
std::string ati(int bus, int device, const char* link) {
    return device_table("ati", bus, device,
                        std::string("device_id = 0x5159\nlink = \"") + link + "\"");
}
std::string nv(int bus, int device, const char* id, const char* link) {
    return device_table("nv", bus, device,
                        std::string("device_id = ") + id + "\nlink = \"" + link + "\"");
}

// What one scan yields: the return value, then DualVGA, ID and host_clk_override_flag. ID holds
// the device in the high half and the vendor in the low half: device 0x0141 of vendor 0x10DE gives
// 0x014110DE.
struct Detected {
    int code;
    int dual;
    std::int32_t id;
    int flag;
};

Detected detect(const std::string& machine_text) {
    std::string err;
    auto m = sim::load_machine_text(machine_text, "/tmp", "vga.toml", &err);
    EXPECT_NE(m, nullptr) << err;
    // EXPECT_NE does not stop the function, so a text that fails to load leaves here with code -1,
    // which no case wants.
    if (!m) return {-1, -1, 0, -1};
    sim::install(m.get());
    // The results are globals shared by all cases; clearing them keeps one case from passing or
    // failing on values left by the one before.
    DualVGA = 0;
    ID = 0;
    host_clk_override_flag = 0;
    int code = CheckVGABIOS();
    Detected d{code, DualVGA, ID, host_clk_override_flag};
    // The machine is destroyed on return, so its raw pointer is withdrawn first; the globals have
    // already been copied.
    sim::install(nullptr);
    return d;
}

TEST(VendorDetection, Decisions) {
    struct Case {
        const char* name;
        std::string machine;
        Detected want;
    };
    const std::string host_bridge =
        device_table("pci", 0, 0, "vendor_id = 0x8086\ndevice_id = 0x1237\nclass = 0x060000");
    const std::string onboard_pm =
        device_table("pci", 0, 2,
                     "vendor_id = 0x1002\ndevice_id = 0x4752\nclass = 0x030000\nlink = \"pci\"\n"
                     "capabilities = [0x01]");
    const Case cases[] = {
        {"nothing but a host bridge", host_bridge, {9, 0, 0, 0}},
        {"one PCI Express ATI board", host_bridge + ati(1, 0, "pcie"), {0, 0, 0, 0}},
        {"one AGP ATI board", ati(1, 0, "agp"), {0, 0, 0, 0}},
        {"on-board PCI display with a list but no link entry, and AGP NV",
         onboard_pm + nv(1, 0, "0x0141", "agp"),
         {1, 0, 0x014110DE, 1}},
        {"on-board PCI display without any list is ignored", ati(0, 2, "pci"), {9, 0, 0, 0}},
        {"two PCI Express NV boards",
         nv(1, 0, "0x0141", "pcie") + nv(2, 0, "0x0141", "pcie"),
         {1, 1, 0x014110DE, 1}},
        {"two NV controllers on one bus behind a bridge",
         nv(3, 0, "0x0040", "pcie") + nv(3, 1, "0x0040", "pcie"),
         {1, 1, 0x004010DE, 0}},
        {"ATI on bus 1, NV on bus 2: the NV board comes last",
         ati(1, 0, "pcie") + nv(2, 0, "0x0141", "pcie"),
         {1, 1, 0x014110DE, 1}},
        {"NV on bus 1, ATI on bus 2: the ATI board comes last",
         nv(1, 0, "0x0141", "pcie") + ati(2, 0, "pcie"),
         {0, 1, 0, 0}},
        {"same bus: the higher device decides",
         ati(1, 5, "agp") + nv(1, 3, "0x0141", "agp"),
         {0, 1, 0, 0}},
        {"NV device not on the override list", nv(1, 0, "0x0040", "agp"), {1, 0, 0x004010DE, 0}},
        {"NV device at the end of a block", nv(1, 0, "0x009E", "agp"), {1, 0, 0x009E10DE, 1}},
        {"NV device just past a block", nv(1, 0, "0x009F", "agp"), {1, 0, 0x009F10DE, 0}},
        {"NV device of the one-entry block", nv(1, 0, "0x0109", "agp"), {1, 0, 0x010910DE, 1}},
        {"the last device of the list", nv(1, 0, "0x019F", "agp"), {1, 0, 0x019F10DE, 1}},
        {"bus 30 is scanned", ati(30, 31, "pcie"), {0, 0, 0, 0}},
        {"bus 31 is not", ati(31, 0, "pcie"), {9, 0, 0, 0}},
        {"bus 31 does not count towards two",
         ati(1, 0, "pcie") + nv(31, 0, "0x0141", "pcie"),
         {0, 0, 0, 0}},
        {"functions other than 0 are unseen",
         device_table("ati", 1, 0, "function = 1\ndevice_id = 0x5159\nlink = \"pcie\""),
         {9, 0, 0, 0}},
        {"link capability after other capabilities",
         device_table("ati", 1, 0,
                      "device_id = 0x5159\nlink = \"agp\"\ncapabilities = [0x01, 0x05]"),
         {0, 0, 0, 0}},
        {"a looping capability list ends the walk",
         device_table("ati", 1, 0,
                      "device_id = 0x5159\nlink = \"pci\"\ncapabilities = [0x01, 0x05]\n"
                      "capability_loop = true"),
         {9, 0, 0, 0}},
        {"ST",
         device_table("pci", 1, 0,
                      "vendor_id = 0x104A\ndevice_id = 1\nclass = 0x030000\nlink = \"agp\""),
         {2, 0, 0, 0}},
        {"SiS",
         device_table("pci", 1, 0,
                      "vendor_id = 0x1039\ndevice_id = 1\nclass = 0x038000\nlink = \"pcie\""),
         {3, 0, 0, 0}},
        {"another vendor",
         device_table("pci", 1, 0,
                      "vendor_id = 0x8086\ndevice_id = 1\nclass = 0x030000\nlink = \"agp\""),
         {9, 0, 0, 0}},
        {"a non-display function with a link capability",
         device_table("pci", 1, 0,
                      "vendor_id = 0x1002\ndevice_id = 1\nclass = 0x040000\nlink = \"pcie\""),
         {9, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Detected d = detect(c.machine);
        EXPECT_EQ(d.code, c.want.code);
        EXPECT_EQ(d.dual, c.want.dual);
        if (c.want.code == 1) {
            EXPECT_EQ(d.id, c.want.id);
            EXPECT_EQ(d.flag, c.want.flag);
        }
    }
}

TEST(VendorDetection, OverrideListHoldsNvDevicesAndEndsWithTheEndMark) {
    std::size_t n = 0;
    // The size is tested first, so a list without its end mark ends the loop instead of being read
    // past; the size check below then fails.
    while (n < host_clk_override.size() && host_clk_override[n] != -1) {
        EXPECT_EQ(host_clk_override[n] & 0xFFFF, 0x10DE);
        ++n;
    }
    // The end mark is the last entry: the scan for a device stops at it, never past the list.
    EXPECT_EQ(n + 1, host_clk_override.size());
    EXPECT_EQ(host_clk_override[0], 0x00F010DE);
    // n stopped on the end mark, so n - 1 is the last device, the same ID the 0x019F case expects
    // to be flagged.
    EXPECT_EQ(host_clk_override[n - 1], 0x019F10DE);
}

}  // namespace
