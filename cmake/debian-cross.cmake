# What the cross toolchain files share: a Debian multiarch target, named by
# KELVRA_TARGET_TRIPLET, KELVRA_TARGET_PROCESSOR and KELVRA_TARGET_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KELVRA_TARGET_PROCESSOR})
set(CMAKE_C_COMPILER ${KELVRA_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELVRA_TARGET_TRIPLET}-g++)
# The target's libraries and package files live beside the host's, in
# /usr/lib/<triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${KELVRA_TARGET_TRIPLET})
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${KELVRA_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")

# Test discovery and the tests run the target's programs under qemu-user,
# never through a binfmt registration of the host. The loader and libraries
# are the multiarch ones under / : those in the cross compiler's own folder
# (/usr/<triplet>) are another build of the C library, and mixing the two
# hangs at the first thread start.
find_program(KELVRA_EMULATOR_PROGRAM ${KELVRA_TARGET_EMULATOR})
if(NOT KELVRA_EMULATOR_PROGRAM)
  message(FATAL_ERROR "${KELVRA_TARGET_EMULATOR} not found: install qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVRA_EMULATOR_PROGRAM} -L /)
