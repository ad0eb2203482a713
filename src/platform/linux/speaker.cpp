// The PC speaker through the kernel's console tone generator. Where there is no virtual console
// (serial consoles, containers) the signals are simply silent: they are only a courtesy.
#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

#include "platform/platform.h"

namespace plat {
namespace {

constexpr unsigned long kPitHz = 1193180;

struct Speaker {
    bool opened = false;
    int fd = -1;
    bool sounding = false;
};

Speaker spk;

int console_fd() {
    if (!spk.opened) {
        spk.opened = true;
        for (const char* dev : {"/dev/console", "/dev/tty0"}) {
            int fd = open(dev, O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) continue;
            // Only keep a console that really takes the tone request.
            if (ioctl(fd, KIOCSOUND, 0) == 0) {
                spk.fd = fd;
                break;
            }
            close(fd);
        }
    }
    return spk.fd;
}

void stop_at_exit() {
    if (spk.sounding && spk.fd >= 0) ioctl(spk.fd, KIOCSOUND, 0);
}

}  // namespace

void sound(std::uint32_t hz) {
    int fd = console_fd();
    if (fd < 0) return;
    if (hz == 0) {
        nosound();
        return;
    }
    unsigned long divisor = kPitHz / hz;
    if (divisor == 0) divisor = 1;  // above the timer's rate: the highest tone it can make
    if (divisor > 0xFFFF) divisor = 0xFFFF;
    if (ioctl(fd, KIOCSOUND, divisor) != 0) return;
    static bool registered = false;
    if (!registered) {
        registered = true;
        // A tone left on when the program ends would keep sounding.
        std::atexit(stop_at_exit);
    }
    spk.sounding = true;
}

void nosound() {
    if (spk.fd < 0) return;
    ioctl(spk.fd, KIOCSOUND, 0);
    spk.sounding = false;
}

}  // namespace plat
