# halden_layer(<name> [DEPS <lower layers>...])
#
# Builds db/src/<name>/*.cpp into the static library halden_<name>. The
# library's include path is a directory of the build tree holding links to
# db/src/<name> and to the folders of every layer below it (and nothing else),
# so `#include "engine/pitr.h"` from storage/ is a compile error rather than a
# silent back-edge. Includes always name the folder: "storage/wal.h".
set(HALDEN_LAYERS "" CACHE INTERNAL "")
function(halden_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  set(visible ${name})
  foreach(dep IN LISTS L_DEPS)
    get_property(dep_visible GLOBAL PROPERTY HALDEN_LAYER_VISIBLE_${dep})
    list(APPEND visible ${dep_visible})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY HALDEN_LAYER_VISIBLE_${name} ${visible})

  set(inc ${PROJECT_BINARY_DIR}/layer-include/${name})
  file(REMOVE_RECURSE ${inc})
  file(MAKE_DIRECTORY ${inc})
  foreach(v IN LISTS visible)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/db/src/${v} ${inc}/${v} SYMBOLIC)
  endforeach()

  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/db/src/${name}/*.cpp)
  if(NOT sources)
    # A layer whose folder holds no sources yet still passes on the layers
    # below it.
    add_library(halden_${name} INTERFACE)
    target_include_directories(halden_${name} INTERFACE ${inc})
    foreach(dep IN LISTS L_DEPS)
      target_link_libraries(halden_${name} INTERFACE halden_${dep})
    endforeach()
    set(HALDEN_LAYERS ${HALDEN_LAYERS} ${name} CACHE INTERNAL "")
    return()
  endif()
  add_library(halden_${name} STATIC ${sources})
  target_include_directories(halden_${name} PUBLIC ${inc})
  target_link_libraries(halden_${name} PUBLIC halden::deps)
  foreach(dep IN LISTS L_DEPS)
    target_link_libraries(halden_${name} PUBLIC halden_${dep})
  endforeach()
  halden_warnings(halden_${name})
  set(HALDEN_LAYERS ${HALDEN_LAYERS} ${name} CACHE INTERNAL "")
endfunction()
