# The protected-mode image's link and the final image file.
#
# boot_image_for_payload(NAME name FILE file.img PAYLOAD file VALUES file DEPENDS targets... [NOT_IN_ALL])
# links the image objects with the payload file (the packer's output: zstd
# frame + 4-byte size) and its build values, and writes
# ${CMAKE_BINARY_DIR}/image/<file.img> with the image builder. The target
# <name> builds it; <name>_elf names the linked protected-mode image.

set(BOOT_IMAGE_VERSION "${PROJECT_NAME} 0.1")

function(boot_image_for_payload)
  cmake_parse_arguments(B "NOT_IN_ALL" "NAME;FILE;PAYLOAD;VALUES" "DEPENDS" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/image/${B_NAME}.d)
  set(values_h ${dir}/payload_values.h)
  set(texts ${dir}/version_text.txt)
  add_custom_command(OUTPUT ${values_h} ${texts}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -DVALUES=${B_VALUES} -DPAYLOAD=${B_PAYLOAD} -DOUT=${values_h} -DTEXT_OUT=${texts}
            -DVERSION=${BOOT_IMAGE_VERSION} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
            -P ${CMAKE_SOURCE_DIR}/imagelink/gen_payload_values.cmake
    DEPENDS ${B_VALUES} ${B_PAYLOAD} ${CMAKE_SOURCE_DIR}/imagelink/gen_payload_values.cmake ${B_DEPENDS}
    COMMENT "Build values of ${B_NAME}")

  # One source per image, so that each depends on its own payload.
  set(payload_src ${dir}/payload_${B_NAME}.S)
  file(WRITE ${payload_src} "#include \"${CMAKE_SOURCE_DIR}/imagelink/payload.S\"\n")
  add_library(${B_NAME}_payload OBJECT ${payload_src})
  if(B_NOT_IN_ALL)
    set_property(TARGET ${B_NAME}_payload PROPERTY EXCLUDE_FROM_ALL TRUE)
  endif()
  target_include_directories(${B_NAME}_payload PRIVATE ${dir})
  set_source_files_properties(${payload_src} PROPERTIES
    OBJECT_DEPENDS "${values_h};${B_PAYLOAD};${CMAKE_SOURCE_DIR}/imagelink/payload.S")

  set(elf ${dir}/pm.elf)
  add_custom_command(OUTPUT ${elf} ${dir}/pm.bin ${dir}/pm.syms
    COMMAND ld -m elf_x86_64 -static -nostdlib --no-dynamic-linker -z noexecstack -z norelro
            --build-id=none -T ${CMAKE_SOURCE_DIR}/imagelink/image.ld -Map=${dir}/pm.map -o ${elf}
            $<TARGET_OBJECTS:image_objs> $<TARGET_OBJECTS:zstd_image> $<TARGET_OBJECTS:${B_NAME}_payload>
    COMMAND objcopy -O binary ${elf} ${dir}/pm.bin
    COMMAND nm ${elf} > ${dir}/pm.syms
    DEPENDS image_objs zstd_image ${B_NAME}_payload image_object_checks
            $<TARGET_OBJECTS:image_objs> $<TARGET_OBJECTS:zstd_image> $<TARGET_OBJECTS:${B_NAME}_payload>
            ${CMAKE_SOURCE_DIR}/imagelink/image.ld
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the protected-mode image of ${B_NAME}")

  set(img ${CMAKE_BINARY_DIR}/image/${B_FILE})
  set(setup_args "")
  set(setup_deps "")
  if(TARGET setup16_bin)
    set(setup_args --setup ${CMAKE_BINARY_DIR}/setup16/setup16.bin)
    set(setup_deps setup16_bin ${CMAKE_BINARY_DIR}/setup16/setup16.bin)
  endif()
  add_custom_command(OUTPUT ${img}
    COMMAND image_builder --pm-bin ${dir}/pm.bin --pm-syms ${dir}/pm.syms ${setup_args}
            --version-text-file ${texts} -o ${img}
    COMMAND image_verify ${img}
    DEPENDS image_builder image_verify ${elf} ${dir}/pm.bin ${dir}/pm.syms ${texts} ${setup_deps}
    COMMENT "Building ${B_FILE}")
  if(B_NOT_IN_ALL)
    add_custom_target(${B_NAME} DEPENDS ${img})
  else()
    add_custom_target(${B_NAME} ALL DEPENDS ${img})
  endif()
endfunction()

# boot_image_for_kernel(NAME name FILE file.img KERNEL kernel.elf [DEPENDS targets...] [NOT_IN_ALL])
# packs a kernel ELF with the payload packer and makes
# ${CMAKE_BINARY_DIR}/image/<file.img> around it, verified as boot.img is.
# A kernel the packer refuses stops the build with the packer's message.
# NOT_IN_ALL: only built when asked for by name.
function(boot_image_for_kernel)
  cmake_parse_arguments(K "NOT_IN_ALL" "NAME;FILE;KERNEL" "DEPENDS" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/image)
  add_custom_command(OUTPUT ${dir}/${K_NAME}.payload ${dir}/${K_NAME}_values.txt
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND pack_payload ${K_KERNEL} ${dir}/${K_NAME}.payload ${dir}/${K_NAME}_values.txt
    DEPENDS pack_payload ${K_KERNEL} ${K_DEPENDS}
    COMMENT "Packing the kernel of ${K_FILE}")
  set(not_in_all "")
  if(K_NOT_IN_ALL)
    set(not_in_all NOT_IN_ALL)
  endif()
  boot_image_for_payload(NAME ${K_NAME} FILE ${K_FILE} ${not_in_all}
    PAYLOAD ${dir}/${K_NAME}.payload VALUES ${dir}/${K_NAME}_values.txt)
endfunction()

# A user's own kernel: -DBOOT_KERNEL=kernel.elf (a relative path counts from
# the folder cmake runs in) makes build/image/kernel.img around it.
function(boot_image_with_user_kernel)
  set(BOOT_KERNEL "" CACHE FILEPATH "A kernel ELF to build image/kernel.img around")
  if(NOT BOOT_KERNEL)
    return()
  endif()
  if(NOT EXISTS "${BOOT_KERNEL}" OR IS_DIRECTORY "${BOOT_KERNEL}")
    message(FATAL_ERROR "BOOT_KERNEL: ${BOOT_KERNEL} is not a file")
  endif()
  boot_image_for_kernel(NAME kernel_image FILE kernel.img KERNEL ${BOOT_KERNEL})
  message(STATUS "The image around ${BOOT_KERNEL}: ${CMAKE_BINARY_DIR}/image/kernel.img")
endfunction()

# The boot image with the test kernel inside.
function(boot_image_with_testkernel)
  set(dir ${CMAKE_BINARY_DIR}/image)
  add_custom_command(OUTPUT ${dir}/testkernel.payload ${dir}/testkernel_values.txt
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND pack_payload $<TARGET_FILE:testkernel> ${dir}/testkernel.payload ${dir}/testkernel_values.txt
    DEPENDS pack_payload testkernel $<TARGET_FILE:testkernel>
    COMMENT "Packing the test kernel")
  boot_image_for_payload(NAME boot_image FILE boot.img
    PAYLOAD ${dir}/testkernel.payload VALUES ${dir}/testkernel_values.txt)
  set(BOOT_IMAGE_HALT_SYMBOL ${dir}/boot_image.d/pm.elf:boot_halt_loop CACHE INTERNAL "")

  # Test variants. A kernel that carries 8 MiB of random bytes: its payload
  # does not compress, so the window is barely larger than the image and the
  # self-move overlaps itself.
  add_custom_command(OUTPUT ${dir}/testkernel_incompressible.elf
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/boot/make_initrd.py ${dir}/random.bin 0x800000
    COMMAND objcopy --add-section .blob=${dir}/random.bin --set-section-flags .blob=readonly
            $<TARGET_FILE:testkernel> ${dir}/testkernel_incompressible.elf
    DEPENDS testkernel $<TARGET_FILE:testkernel> ${CMAKE_SOURCE_DIR}/tests/boot/make_initrd.py
    COMMENT "A test kernel that does not compress")
  add_custom_command(OUTPUT ${dir}/incompressible.payload ${dir}/incompressible_values.txt
    COMMAND pack_payload ${dir}/testkernel_incompressible.elf ${dir}/incompressible.payload
            ${dir}/incompressible_values.txt
    DEPENDS pack_payload ${dir}/testkernel_incompressible.elf)
  boot_image_for_payload(NAME boot_image_incompressible FILE incompressible.img
    PAYLOAD ${dir}/incompressible.payload VALUES ${dir}/incompressible_values.txt)

  # A kernel of another shape (testkernel/shape/), made by the road a user's
  # own kernel takes.
  boot_image_for_kernel(NAME shape_image FILE shape.img KERNEL $<TARGET_FILE:shapekernel> DEPENDS shapekernel)
  # A kernel linked without its relocations, which the packer refuses: built
  # only by the test that expects the build to stop.
  add_custom_command(OUTPUT ${dir}/testkernel_norelocs.elf
    COMMAND objcopy --remove-relocations=* $<TARGET_FILE:testkernel> ${dir}/testkernel_norelocs.elf
    DEPENDS testkernel $<TARGET_FILE:testkernel>)
  boot_image_for_kernel(NAME refused_image FILE refused.img KERNEL ${dir}/testkernel_norelocs.elf NOT_IN_ALL)

  # The boot image with one byte of its compressed kernel damaged.
  add_custom_command(OUTPUT ${dir}/damaged.img
    COMMAND python3 ${CMAKE_SOURCE_DIR}/imagelink/damage_payload.py ${dir}/boot.img ${dir}/damaged.img
    DEPENDS boot_image ${dir}/boot.img ${CMAKE_SOURCE_DIR}/imagelink/damage_payload.py
    COMMENT "A boot image with a damaged payload")
  add_custom_target(boot_image_damaged ALL DEPENDS ${dir}/damaged.img)
endfunction()
