# Shared by the cross toolchain files. Debian's multiarch layout puts the
# target's libraries in /usr/lib/<triplet> beside the build machine's, so the
# build machine's own library folder is kept out of every search.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The C++ runtime is linked into each program: a board's root file system
# often carries no (or an older) libstdc++, and the programs then need only
# the C library and the three dependencies at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
