# Lays out the installer's application bundle: cmake -DBUNDLE=<x.app> -DEXECUTABLE=<program>
# -DSEVEN_ZIP=<7z> -DICON=<logo.icns> -DPLIST_TEMPLATE=<Info.plist.in> -DMACOSX_BUNDLE_*=... -P mac_bundle.cmake
# Built beside the old bundle and swapped in whole, so an interrupted build leaves no mixed bundle.
foreach(input BUNDLE EXECUTABLE SEVEN_ZIP ICON PLIST_TEMPLATE MACOSX_BUNDLE_GUI_IDENTIFIER MACOSX_BUNDLE_BUNDLE_NAME
    MACOSX_BUNDLE_SHORT_VERSION_STRING MACOSX_BUNDLE_BUNDLE_VERSION)
  if("${${input}}" STREQUAL "")
    message(FATAL_ERROR "mac_bundle.cmake needs -D${input}=...")
  endif()
endforeach()

set(staging "${BUNDLE}.partial")
file(REMOVE_RECURSE "${staging}")
file(MAKE_DIRECTORY "${staging}/Contents/MacOS" "${staging}/Contents/Resources")

# Programs are copied, not linked: a bundle is moved and shipped on its own.
function(copy_program source name)
  file(REAL_PATH "${source}" real)
  file(COPY "${real}" DESTINATION "${staging}/Contents/MacOS" FILE_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  get_filename_component(copied "${real}" NAME)
  if(NOT copied STREQUAL name)
    file(RENAME "${staging}/Contents/MacOS/${copied}" "${staging}/Contents/MacOS/${name}")
  endif()
endfunction()
get_filename_component(MACOSX_BUNDLE_EXECUTABLE_NAME "${EXECUTABLE}" NAME)
copy_program("${EXECUTABLE}" "${MACOSX_BUNDLE_EXECUTABLE_NAME}")
copy_program("${SEVEN_ZIP}" 7z)

get_filename_component(MACOSX_BUNDLE_ICON_FILE "${ICON}" NAME)
file(COPY_FILE "${ICON}" "${staging}/Contents/Resources/${MACOSX_BUNDLE_ICON_FILE}")
configure_file("${PLIST_TEMPLATE}" "${staging}/Contents/Info.plist")

file(REMOVE_RECURSE "${BUNDLE}")
file(RENAME "${staging}" "${BUNDLE}")
