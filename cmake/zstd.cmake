# zstd 1.5.4 decompression sources, built twice with one configuration: for the
# image (freestanding) and for host tests of image code. The sources are staged
# into the build folder with our own zstd_deps.h in place of the library's.

if(ZSTD_SOURCE_DIR STREQUAL "")
  set(_zstd_root ${CMAKE_BINARY_DIR}/zstd)
  if(NOT EXISTS ${_zstd_root}/zstd-src/lib/zstd.h)
    message(STATUS "Fetching zstd 1.5.4 from Debian's source package")
    execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fetch-zstd.sh ${_zstd_root}
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Could not fetch the zstd source (scripts/fetch-zstd.sh failed); "
                          "set ZSTD_SOURCE_DIR to a zstd source tree instead")
    endif()
  endif()
  set(_zstd_src ${_zstd_root}/zstd-src)
else()
  set(_zstd_src ${ZSTD_SOURCE_DIR})
endif()
# The tree in use, for tests that configure builds of their own.
set(BOOT_ZSTD_SOURCE_TREE ${_zstd_src})
if(NOT EXISTS ${_zstd_src}/lib/zstd.h)
  message(FATAL_ERROR "No zstd source tree at ${_zstd_src} (lib/zstd.h missing)")
endif()

set(_stage ${CMAKE_BINARY_DIR}/zstd-staged)
file(REMOVE_RECURSE ${_stage})
file(COPY ${_zstd_src}/lib/common ${_zstd_src}/lib/decompress DESTINATION ${_stage})
file(COPY ${_zstd_src}/lib/zstd.h ${_zstd_src}/lib/zstd_errors.h DESTINATION ${_stage})
configure_file(${CMAKE_SOURCE_DIR}/extract/zstd_deps.h ${_stage}/common/zstd_deps.h COPYONLY)

set(BOOT_ZSTD_INCLUDE ${_stage})
set(BOOT_ZSTD_SOURCES
  ${_stage}/common/entropy_common.c
  ${_stage}/common/error_private.c
  ${_stage}/common/fse_decompress.c
  ${_stage}/common/zstd_common.c
  ${_stage}/common/xxhash.c
  ${_stage}/decompress/huf_decompress.c
  ${_stage}/decompress/zstd_ddict.c
  ${_stage}/decompress/zstd_decompress.c
  ${_stage}/decompress/zstd_decompress_block.c)
# This configuration gives the 95,960-byte decompression context.
set(BOOT_ZSTD_DEFINES ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 DYNAMIC_BMI2=0 ZSTD_DISABLE_ASM=1
    DEBUGLEVEL=0 XXH_NAMESPACE=ZSTD_ ZSTDLIB_VISIBLE= ZSTDERRORLIB_VISIBLE= ZSTD_NO_INTRINSICS=1)

add_library(zstd_image OBJECT ${BOOT_ZSTD_SOURCES})
target_compile_options(zstd_image PRIVATE ${BOOT_IMAGE_COMMON_FLAGS} ${BOOT_ZSTD_OPT})
target_compile_definitions(zstd_image PRIVATE ${BOOT_ZSTD_DEFINES} BOOT_IMAGE_BUILD=1)
target_include_directories(zstd_image PRIVATE ${_stage} ${_stage}/common)

add_library(zstd_host STATIC ${BOOT_ZSTD_SOURCES})
target_compile_options(zstd_host PRIVATE -O2 -fno-pie)
target_compile_definitions(zstd_host PRIVATE ${BOOT_ZSTD_DEFINES})
target_include_directories(zstd_host PUBLIC ${_stage} PRIVATE ${_stage}/common)
