# `cpack -G ZIP` in the Windows build: px-k31a-read.exe with the DLLs it loads beside it, in
# one folder a user unpacks anywhere. 7-Zip is not in it: the user puts 7z.exe into the folder
# that is to receive the file (see the README).
set(CPACK_PACKAGE_NAME px-k31a-read)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
include(CPack)
