# Compile profiles: image (freestanding x86-64), host (image code under test),
# setup16 (16-bit real mode). The same image sources build in both of the
# first two profiles.

set(BOOT_IMAGE_COMMON_FLAGS
  -ffreestanding -nostdlib
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-stack-protector -fno-stack-clash-protection -fcf-protection=none
  -mno-red-zone -mgeneral-regs-only -mno-mmx -mno-sse -mno-sse2 -mno-avx
  -fPIE -fvisibility=hidden -fno-common
  -ffunction-sections -fdata-sections
  -include ${CMAKE_SOURCE_DIR}/cmake/visibility.h)
set(BOOT_IMAGE_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
set(BOOT_IMAGE_OPT -Os)
# The decoder is the boot's hot path: it stays at -O2 even in a size build.
set(BOOT_ZSTD_OPT -O2)

set(BOOT_SETUP16_FLAGS
  -m16 -march=i386 -fno-pic -ffreestanding -nostdlib
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
  -fcf-protection=none -mgeneral-regs-only -Os
  -fno-exceptions -fno-rtti -fno-threadsafe-statics)

set(BOOT_HOST_SAN_FLAGS "")
if(BOOT_HOST_SANITIZERS)
  set(BOOT_HOST_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()

define_property(GLOBAL PROPERTY BOOT_IMAGE_SOURCES BRIEF_DOCS "image code built for image and host" FULL_DOCS "x")
define_property(GLOBAL PROPERTY BOOT_IMAGE_ONLY_SOURCES BRIEF_DOCS "image-only code" FULL_DOCS "x")

# image_code(files...): code that runs in the image and is tested on the host.
function(image_code)
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_SOURCES ${abs})
  endforeach()
endfunction()

# image_only(files...): code linked only into the image (machine access, symbol exports).
function(image_only)
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_ONLY_SOURCES ${abs})
  endforeach()
endfunction()

function(boot_image_profile target)
  target_compile_options(${target} PRIVATE ${BOOT_IMAGE_COMMON_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${BOOT_IMAGE_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C,CXX>:${BOOT_IMAGE_OPT}>)
  target_compile_definitions(${target} PRIVATE BOOT_IMAGE_BUILD=1 ZSTDLIB_VISIBLE= ZSTDERRORLIB_VISIBLE=)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

function(boot_host_profile target)
  target_compile_options(${target} PUBLIC ${BOOT_HOST_SAN_FLAGS})
  target_link_options(${target} PUBLIC ${BOOT_HOST_SAN_FLAGS} -no-pie)
  target_compile_options(${target} PRIVATE -fno-pie)
  target_compile_definitions(${target} PUBLIC BOOT_HOST_BUILD=1)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# Called once every subsystem folder has registered its sources.
function(boot_finish_image_targets)
  get_property(shared GLOBAL PROPERTY BOOT_IMAGE_SOURCES)
  get_property(only GLOBAL PROPERTY BOOT_IMAGE_ONLY_SOURCES)

  # Freestanding objects of the image.
  add_library(image_objs OBJECT ${shared} ${only})
  boot_image_profile(image_objs)
  # The helpers must never compile into calls to themselves.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/base/mem_helpers.cpp
    ${CMAKE_SOURCE_DIR}/base/mem_exports.cpp
    TARGET_DIRECTORY image_objs
    PROPERTIES COMPILE_OPTIONS "-fno-builtin;-fno-tree-loop-distribute-patterns")
  target_include_directories(image_objs PRIVATE ${BOOT_ZSTD_INCLUDE})

  # The same code for host tests, against the simulated machine.
  add_library(image_host STATIC ${shared})
  boot_host_profile(image_host)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/base/mem_helpers.cpp
    TARGET_DIRECTORY image_host
    PROPERTIES COMPILE_OPTIONS "-fno-builtin;-fno-tree-loop-distribute-patterns")
  target_include_directories(image_host PUBLIC ${BOOT_ZSTD_INCLUDE})
  target_link_libraries(image_host PUBLIC zstd_host boot_sim)

  # Build checks over every freestanding object (zstd included): fail the build.
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/image_objects.checked
    COMMAND bash ${CMAKE_SOURCE_DIR}/tools/check_image_objects.sh
            --allow ${CMAKE_SOURCE_DIR}/imagelink/linker_provided_symbols.txt
            $<TARGET_OBJECTS:image_objs> $<TARGET_OBJECTS:zstd_image>
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/image_objects.checked
    DEPENDS image_objs zstd_image $<TARGET_OBJECTS:image_objs> $<TARGET_OBJECTS:zstd_image>
            ${CMAKE_SOURCE_DIR}/tools/check_image_objects.sh
            ${CMAKE_SOURCE_DIR}/imagelink/linker_provided_symbols.txt
    COMMAND_EXPAND_LISTS
    COMMENT "Checking image objects (no SSE, no GOT, no absolute relocations, no constructors, no undefined symbols)")
  add_custom_target(image_object_checks ALL DEPENDS ${CMAKE_BINARY_DIR}/image_objects.checked)
endfunction()
