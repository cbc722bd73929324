# The installer's identity from the top CMakeLists.txt (project version, INSTALLER_PRODUCT and
# INSTALLER_APP_ID) into everything that names it; a page configured for another product or
# version stops the configuration, since the installer would then install something else.

# They are spliced into C++ string literals, the Info.plist's XML and a file name.
foreach(setting INSTALLER_PRODUCT INSTALLER_APP_ID)
  if("${${setting}}" STREQUAL "" OR "${${setting}}" MATCHES "[\"\\\\<>&/]")
    message(FATAL_ERROR "${setting} \"${${setting}}\" must be non-empty and free of \" \\ < > & /")
  endif()
endforeach()
set(INSTALLER_PRODUCT_NAME "${INSTALLER_PRODUCT} Installer")
set(INSTALLER_IDENTIFIER "${INSTALLER_APP_ID}.installer")
set(INSTALLER_VERSION "${PROJECT_VERSION}")


# What an installation without the page needs of the page's product configuration: the values
# the page sends with its install command. Escaped for a C++ string literal.
file(READ ${CMAKE_SOURCE_DIR}/page/src/config/appInfo.json app_info_text)
foreach(pair "INSTALLER_BUSINESS;business" "INSTALLER_APP;app" "INSTALLER_BRAND;brand" "INSTALLER_FEED_URL;mac;feedURL")
  list(POP_FRONT pair variable)
  string(JSON value ERROR_VARIABLE error GET "${app_info_text}" ${pair})
  if(error)
    message(FATAL_ERROR "page/src/config/appInfo.json: cannot read ${pair}: ${error}")
  endif()
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${variable} "${value}")
endforeach()

# main/identity.hpp, generated: a header-only target that the code and its tests include.
set(identity_dir ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/main/identity.hpp.in ${identity_dir}/main/identity.hpp @ONLY)
add_library(installer_identity INTERFACE)
target_include_directories(installer_identity INTERFACE ${identity_dir})

# The same for the shell scripts (tools/demo, bench/): PRODUCT_NAME, APP_ID and INSTALLER_VERSION.
function(installer_shell_quote out value)
  string(REPLACE "'" "'\\''" value "${value}")
  set(${out} "'${value}'" PARENT_SCOPE)
endfunction()
installer_shell_quote(quoted_product "${INSTALLER_PRODUCT}")
installer_shell_quote(quoted_app_id "${INSTALLER_APP_ID}")
installer_shell_quote(quoted_version "${INSTALLER_VERSION}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/identity.sh CONTENT
  "# Written by the build from the top CMakeLists.txt.\nPRODUCT_NAME=@quoted_product@\nAPP_ID=@quoted_app_id@\nINSTALLER_VERSION=@quoted_version@\n"
  @ONLY)

# The page's own configuration: its package version, and the product it shows and installs.
foreach(check "package.json;version;${INSTALLER_VERSION}" "src/config/appInfo.json;name;${INSTALLER_PRODUCT}"
    "src/config/appInfo.json;appId;${INSTALLER_APP_ID}")
  list(GET check 0 file)
  list(GET check 1 key)
  list(GET check 2 expected)
  installer_check_identity_value(${CMAKE_SOURCE_DIR}/page/${file} ${key} "${expected}")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/page/${file})
endforeach()
