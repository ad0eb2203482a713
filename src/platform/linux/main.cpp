// The hvburn program on real hardware: the Linux backend's start-up, then the program itself.
#include "front/hvburn.h"
#include "platform/linux/host.h"

int main(int argc, char** argv) {
    plat::host::start();
    return hvburn_main(argc, argv);
}
