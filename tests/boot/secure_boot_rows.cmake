# Secure Boot state under OVMF x64. The snakeoil firmware pair enforces
# Secure Boot with the snakeoil key enrolled, so the image signed with that
# key starts as an application and the unsigned one is refused. QEMU writes
# into the protocol header of a -kernel file (loader id 0xb0, command line),
# which breaks the signature: there the firmware falls back to the hand-off
# entry, the one road under Secure Boot with a command line ("efi=debug").
set(BOOT_OVMF_X64_SNAKEOIL ${BOOT_OVMF_DIR}/OVMF_CODE_4M.snakeoil.fd,${BOOT_OVMF_DIR}/OVMF_VARS_4M.snakeoil.fd
  CACHE INTERNAL "")
set(BOOT_SNAKEOIL_KEY /usr/share/ovmf/PkKek-1-snakeoil.key CACHE FILEPATH "Debian's OVMF test signing key")
set(BOOT_SNAKEOIL_CERT /usr/share/ovmf/PkKek-1-snakeoil.pem CACHE FILEPATH "Its certificate")
find_program(BOOT_SBSIGN sbsign)
find_program(BOOT_OPENSSL openssl)

function(secure_boot_rows)
  if(NOT TARGET boot_image)
    return()
  endif()
  set(image ${CMAKE_BINARY_DIR}/image/boot.img)
  set(checks "tk.efi=EL64 tk.expect=e820,cmdline")

  # Plain variables: SecureBoot 0 (and setup mode), so "disabled" and no message.
  set(line "efi=debug ${checks}")
  boot_efi_test(NAME boot_efi_secure_boot_disabled QEMU_ARGS -m 512M -kernel ${image} -append "${line}"
    LINES "^testkernel: loader=0x21$" "^testkernel: secureboot=2$" FORBID "Secure Boot is enabled")

  if(NOT BOOT_SBSIGN OR NOT BOOT_OPENSSL OR NOT EXISTS ${BOOT_SNAKEOIL_KEY})
    message(STATUS "boot tests: no sbsign, openssl or snakeoil key; the signed Secure Boot rows are left out")
    return()
  endif()
  set(signed ${CMAKE_BINARY_DIR}/image/boot.signed.img)
  set(key ${CMAKE_BINARY_DIR}/tests/boot/snakeoil.key.pem)
  add_custom_command(OUTPUT ${signed}
    COMMAND ${BOOT_OPENSSL} rsa -passin pass:snakeoil -in ${BOOT_SNAKEOIL_KEY} -out ${key}
    COMMAND ${BOOT_SBSIGN} --key ${key} --cert ${BOOT_SNAKEOIL_CERT} --output ${signed} ${image}
    DEPENDS boot_image ${image}
    COMMENT "Signing the boot image with the snakeoil key")
  add_custom_target(boot_image_signed DEPENDS ${signed})
  boot_build_test(NAME boot_image_signed_artifact TARGETS boot_image_signed REQUIRES boot_image_artifact)

  set(firmware --ovmf ${BOOT_OVMF_X64_SNAKEOIL})
  set(machine ${BOOT_SECURE_MACHINE} -nic none -m 512M)
  # The signed image through the PE entry (the stub builds the page).
  boot_qemu_test(NAME boot_efi_secure_boot_signed TIMEOUT 120
    HARNESS ${firmware} --fat /EFI/BOOT/BOOTX64.EFI=${signed} QEMU_ARGS ${machine}
    LINES ${BOOT_EFI_LINES} "^testkernel: loader=0x21$" "^testkernel: secureboot=3$")
  # With "efi=debug" the stub says so.
  set(line "efi=debug ${checks}")
  boot_qemu_test(NAME boot_efi_secure_boot_signed_debug TIMEOUT 120
    HARNESS ${firmware} QEMU_ARGS ${machine} -kernel ${signed} -append "${line}"
    LINES ${BOOT_EFI_LINES} "^EFI stub: UEFI Secure Boot is enabled\\.$" "^testkernel: secureboot=3$"
      "^testkernel: cmdline=${line}$")
  # The negative control: the same firmware refuses the unsigned image, and
  # with the shell refused as well nothing is left to boot.
  boot_qemu_test(NAME boot_efi_secure_boot_unsigned_refused EXPECT refused TIMEOUT 120
    HARNESS ${firmware} --fat /EFI/BOOT/BOOTX64.EFI=${image} QEMU_ARGS ${machine}
    LINES "^BdsDxe: failed to load Boot[0-9A-F]+ .* from PciRoot\\(0x0\\)/Pci\\(0x2,0x0\\): Access Denied$"
      "^BdsDxe: No bootable option or device was found\\.$")
  foreach(t boot_efi_secure_boot_signed boot_efi_secure_boot_signed_debug)
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED boot_image_artifact boot_image_signed_artifact)
  endforeach()
  set_property(TEST boot_efi_secure_boot_unsigned_refused APPEND PROPERTY FIXTURES_REQUIRED boot_image_artifact)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL secure_boot_rows)
