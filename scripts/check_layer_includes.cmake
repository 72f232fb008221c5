# Checks that each room of the plug-in includes only headers of its own room
# and of the rooms below it (those it links), so that a header against the
# direction fails the build as an upward call fails the link.
#   cmake -DROOM_TABLE=FILE -DSOURCE_DIR=DIR -P scripts/check_layer_includes.cmake
# ROOM_TABLE is written by the top-level CMakeLists: ROOMS (the rooms),
# ROOM_<room>_FILES (its sources and headers, relative to SOURCE_DIR) and
# ROOM_<room>_BELOW (every room it links, directly or not). A quoted include
# is looked up beside the including file first, then from SOURCE_DIR; one of
# the public include folder is allowed everywhere; any other must name a
# file of a room.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOM_TABLE OR NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layer_includes: ROOM_TABLE and SOURCE_DIR must be given")
endif()
include(${ROOM_TABLE})

foreach(room ${ROOMS})
  foreach(file ${ROOM_${room}_FILES})
    if(DEFINED "ROOM_OF_${file}" AND NOT ROOM_OF_${file} STREQUAL room)
      message(FATAL_ERROR "check_layer_includes: ${file} is in two rooms, ${ROOM_OF_${file}} and ${room}")
    endif()
    set("ROOM_OF_${file}" ${room})
  endforeach()
endforeach()

set(faults 0)
foreach(room ${ROOMS})
  foreach(file ${ROOM_${room}_FILES})
    cmake_path(GET file PARENT_PATH folder)
    file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
      if(folder AND EXISTS "${SOURCE_DIR}/${folder}/${included}")
        cmake_path(APPEND folder ${included} OUTPUT_VARIABLE included)
        cmake_path(NORMAL_PATH included)
      elseif(EXISTS "${SOURCE_DIR}/include/${included}")
        continue()
      endif()
      if(NOT DEFINED "ROOM_OF_${included}")
        message(NOTICE "${file} (${room}) includes \"${included}\", a file of no room")
        math(EXPR faults "${faults} + 1")
        continue()
      endif()
      set(other ${ROOM_OF_${included}})
      if(other STREQUAL room OR other IN_LIST ROOM_${room}_BELOW)
        continue()
      endif()
      message(NOTICE "${file} (${room}) includes \"${included}\" of ${other}, which is not below it")
      math(EXPR faults "${faults} + 1")
    endforeach()
  endforeach()
endforeach()
if(faults GREATER 0)
  message(FATAL_ERROR "check_layer_includes: ${faults} include(s) against the direction of the rooms")
endif()
