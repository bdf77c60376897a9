# Cross build for 64-bit ARM Linux with Debian's multiarch packages (the
# cross compiler, and the engine and GoogleTest of architecture arm64). The
# programs it builds, the tests among them, run under qemu-user.
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
set(KELVRA_TARGET_TRIPLET aarch64-linux-gnu)
set(KELVRA_TARGET_PROCESSOR aarch64)
set(KELVRA_TARGET_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
