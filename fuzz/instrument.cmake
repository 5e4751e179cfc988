# Instrumentation of the fuzz build (PAKVERT_FUZZ=ON): every library and
# program is compiled with libFuzzer's coverage hooks and with
# AddressSanitizer and UndefinedBehaviorSanitizer, so that the fuzz targets
# see into the code they drive. Any undefined behaviour stops the run. Only
# clang carries libFuzzer.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PAKVERT_FUZZ needs clang: configure with "
                      "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()
if(PAKVERT_SANITIZE)
  message(FATAL_ERROR "PAKVERT_FUZZ sets its own sanitizers; leave PAKVERT_SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
