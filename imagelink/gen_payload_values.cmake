# Writes payload_values.h for payload.S from the packer's build values
# ("name=0xHEX" lines), the payload's path and the build's identification
# texts. Deterministic: the date is SOURCE_DATE_EPOCH, or the time of the last
# commit when that is not set.
file(STRINGS ${VALUES} lines)
foreach(line ${lines})
  if(line MATCHES "^([a-z_0-9]+)=(0x[0-9a-fA-F]+)$")
    set(v_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
set(defines "")
foreach(key decompressed_size mem_span init_code_size init_code_offset core_code_size reloc_bound)
  if(NOT DEFINED v_${key})
    message(FATAL_ERROR "${VALUES}: no value for ${key}")
  endif()
  string(TOUPPER ${key} name)
  string(APPEND defines "#define ${name} ${v_${key}}\n")
endforeach()
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  execute_process(COMMAND git -C ${SOURCE_DIR} log -1 --format=%ct OUTPUT_VARIABLE epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(epoch STREQUAL "")
  set(epoch 0)
endif()
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
string(TIMESTAMP date "%Y-%m-%d %H:%M:%S UTC" UTC)

set(text "${VERSION} (build ${date})")
string(LENGTH "${text}" len)
if(len GREATER 135)
  string(SUBSTRING "${text}" 0 135 text)
  set(len 135)
endif()
math(EXPR pad "135 - ${len}")
string(REPEAT " " ${pad} spaces)
file(WRITE ${OUT}
"${defines}#define PAYLOAD_FILE \"${PAYLOAD}\"
#define BUILD_ID_TEXT \"${text}${spaces}\"
")
file(WRITE ${TEXT_OUT} "${VERSION} (build ${date})")
