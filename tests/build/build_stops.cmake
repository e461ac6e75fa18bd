# cmake -DBUILD_DIR=dir -DTARGET=name -DOUTPUT=file -DMESSAGE=regex -P build_stops.cmake
# Builds TARGET and passes when the build stops, its output matches MESSAGE
# and OUTPUT was not written.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(result EQUAL 0)
  message(FATAL_ERROR "the build of ${TARGET} succeeded")
endif()
if(NOT out MATCHES "${MESSAGE}")
  message(FATAL_ERROR "the build stopped without the message ${MESSAGE}")
endif()
if(EXISTS ${OUTPUT})
  message(FATAL_ERROR "${OUTPUT} was written")
endif()
