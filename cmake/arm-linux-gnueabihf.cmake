# Cross build for 32-bit ARM Linux (ARMv7, hard float) with Debian's multiarch
# packages (the cross compiler, and the engine and GoogleTest of architecture
# armhf). The programs it builds, the tests among them, run under qemu-user.
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake ...
set(KELVRA_TARGET_TRIPLET arm-linux-gnueabihf)
set(KELVRA_TARGET_PROCESSOR arm)
set(KELVRA_TARGET_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
