# Files left out of the unity batches (cmake/build_speed.cmake, QUILLMOTH_UNITY), each
# compiled on its own at several times the cost of its share of a batch. A batch is one
# translation unit, so two of its files must not define the same file-local name (a
# helper, a constant): a new clash shows as a "redefinition" error in a unity build, and
# is mended by giving one of the two a name of its own. A file that must stay out for
# another reason is listed here.
set(QM_UNITY_SKIP
  # Their file-local log target and status helper share names with usage_collector.cpp's.
  usage/usage_collector_service.cpp
  usage/usage_ingest.cpp)
if(QUILLMOTH_UNITY)
  list(TRANSFORM QM_UNITY_SKIP PREPEND ${QM_SRC}/)
  # The X11 headers define macros (Status, Bool, None) that break the next file of a batch,
  # and some of these files undefine them again after their includes: every file that
  # includes them is compiled on its own.
  foreach(f IN LISTS QM_APP QM_DESKTOP QM_APP_TESTS QM_DESKTOP_UNIT_TESTS QM_DESKTOP_TESTS)
    file(STRINGS ${f} x11_include REGEX "^#include <(X11/|gdk/gdkx)" LIMIT_COUNT 1)
    if(x11_include)
      list(APPEND QM_UNITY_SKIP ${f})
    endif()
  endforeach()
  set_source_files_properties(${QM_UNITY_SKIP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
