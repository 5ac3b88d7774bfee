# libnghttp2: Debian's libnghttp2-dev on Linux; for Windows the static
# library tools/windows/deps.sh cross-builds. Gives NGHTTP2::nghttp2.
find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h)
find_library(NGHTTP2_LIBRARY NAMES nghttp2)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(NGHTTP2 REQUIRED_VARS NGHTTP2_LIBRARY NGHTTP2_INCLUDE_DIR)
if(NGHTTP2_FOUND AND NOT TARGET NGHTTP2::nghttp2)
  add_library(NGHTTP2::nghttp2 UNKNOWN IMPORTED)
  set_target_properties(NGHTTP2::nghttp2 PROPERTIES
    IMPORTED_LOCATION "${NGHTTP2_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${NGHTTP2_INCLUDE_DIR}")
  if(WIN32)
    # The Windows library is static: its header must not ask for a DLL.
    set_target_properties(NGHTTP2::nghttp2 PROPERTIES INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
  endif()
endif()
mark_as_advanced(NGHTTP2_INCLUDE_DIR NGHTTP2_LIBRARY)
