# Makes the Windows program's folder: the program, the DLLs it and the WebRTC stack's plugins
# import (followed to the end), and those plugins in lib/gstreamer-1.0, where the program loads
# them from. DLLs of Windows itself are not in the prefix and are left out.
cmake_minimum_required(VERSION 3.25)
#
#   cmake -DPROGRAM=<exe> -DPREFIX=<TESVAN_WIN32_GSTREAMER> -DOUTPUT=<folder> -DPLUGINS=<a,b,...>
#         -DOBJDUMP=<objdump> -DSTRIP=<strip> -P win32_dist.cmake
foreach(variable PROGRAM PREFIX OUTPUT PLUGINS OBJDUMP STRIP)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "win32_dist.cmake needs -D${variable}=...")
  endif()
endforeach()

string(REPLACE "," ";" PLUGINS "${PLUGINS}")
file(REMOVE_RECURSE ${OUTPUT})
file(MAKE_DIRECTORY ${OUTPUT}/lib/gstreamer-1.0)
file(COPY ${PROGRAM} DESTINATION ${OUTPUT})

set(queue ${PROGRAM})
foreach(plugin ${PLUGINS})
  set(file ${PREFIX}/lib/gstreamer-1.0/libgst${plugin}.dll)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "The plugin ${plugin} is not in ${PREFIX}/lib/gstreamer-1.0")
  endif()
  file(COPY ${file} DESTINATION ${OUTPUT}/lib/gstreamer-1.0)
  list(APPEND queue ${file})
endforeach()

set(shipped)
while(queue)
  list(POP_FRONT queue file)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} could not read ${file}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
  foreach(line ${imports})
    string(REPLACE "DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    if(EXISTS ${PREFIX}/bin/${dll} AND NOT dll IN_LIST shipped)
      list(APPEND shipped ${dll})
      list(APPEND queue ${PREFIX}/bin/${dll})
      file(COPY ${PREFIX}/bin/${dll} DESTINATION ${OUTPUT})
    endif()
  endforeach()
endwhile()

file(GLOB copies ${OUTPUT}/*.dll ${OUTPUT}/lib/gstreamer-1.0/*.dll)
execute_process(COMMAND ${STRIP} --strip-unneeded ${copies} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${STRIP} failed on the program folder's DLLs")
endif()
list(LENGTH shipped count)
message(STATUS "Program folder ${OUTPUT}: ${count} DLLs beside the program")
