# Writes payload_values.h for payload.S: the packer's build values (a header
# of #defines), the payload's path and the build's identification texts.
# Deterministic: the date is SOURCE_DATE_EPOCH, or the time of the last
# commit when that is not set.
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
"#include \"${VALUES}\"
#define PAYLOAD_FILE \"${PAYLOAD}\"
#define BUILD_ID_TEXT \"${text}${spaces}\"
")
file(WRITE ${TEXT_OUT} "${VERSION} (build ${date})")
