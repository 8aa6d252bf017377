# cmake -DDIR=<app/src> -DLAYERS=<a|b|...> -DSTAMP=<file> -P AppIncludes.cmake
#
# The application reaches the engine through the handle's public header
# alone: under DIR, an include that names a folder of LAYERS (the engine's
# layers above base) must be "engine/engine.h". Any other fails the build
# with the offending lines; on success the stamp file is touched.
file(GLOB_RECURSE files ${DIR}/*.cpp ${DIR}/*.h)
set(bad "")
foreach(f IN LISTS files)
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${LAYERS})/")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "\"engine/engine\\.h\"")
      file(RELATIVE_PATH rel ${DIR} ${f})
      list(APPEND bad "${rel}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "app/src includes engine internals; only \"engine/engine.h\" (and base/) "
                      "may be named there:\n  ${text}")
endif()
file(TOUCH ${STAMP})
