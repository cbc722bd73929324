# One static library per source module: every .cpp in the folder, headers included as "module/x.hpp".
function(installer_module name)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(installer_${name} STATIC ${sources})
  target_include_directories(installer_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(installer_${name} PUBLIC ${ARG_LIBS})
endfunction()

# installer_build_settings(<target> [NAME=VALUE...]): an object library defining the brand settings
# of brand/build_settings.hpp from the INSTALLER_* cache values, the pairs given replacing theirs.
# The modules only declare the settings; every executable that links them links one such target.
function(installer_build_settings target)
  set(settings
    INSTALLER_FEED_HOST=${INSTALLER_FEED_HOST}
    INSTALLER_REPORT_CONFIG_HOST=${INSTALLER_REPORT_CONFIG_HOST}
    INSTALLER_REPORT_EMAIL=${INSTALLER_REPORT_EMAIL}
    INSTALLER_OUTCOME_URL=${INSTALLER_OUTCOME_URL}
    INSTALLER_TRUST_ANCHORS=${INSTALLER_TRUST_ANCHORS}
    INSTALLER_SIGNING_PUBLIC_KEY=${INSTALLER_SIGNING_PUBLIC_KEY}
    # Not a cache setting: only test builds name a folder of stand-in helper programs.
    INSTALLER_HELPER_DIRECTORY=
    # Nor this: only test builds read the managed policy from a folder other than /etc/xdg.
    INSTALLER_POLICY_DIRECTORY=)
  foreach(override ${ARGN})
    string(REGEX REPLACE "=.*" "" name "${override}")
    list(FILTER settings EXCLUDE REGEX "^${name}=")
    list(APPEND settings "${override}")
  endforeach()
  set(definitions "")
  foreach(setting ${settings})
    # Split at the first "=" only: values such as a Base64 key end in "=" themselves, and
    # REGEX REPLACE would apply "^[^=]*=" again to what is left.
    string(FIND "${setting}" "=" split)
    string(SUBSTRING "${setting}" 0 ${split} name)
    math(EXPR split "${split} + 1")
    string(SUBSTRING "${setting}" ${split} -1 value)
    if(name STREQUAL "INSTALLER_SIGNING_PUBLIC_KEY")
      # Whether a key is needed at all is the top CMakeLists.txt's check; here only its form.
      installer_check_signing_key("${value}" ON)
    endif()
    list(APPEND definitions "${name}=\"${value}\"")
  endforeach()
  add_library(${target} OBJECT ${CMAKE_SOURCE_DIR}/src/brand/build_settings.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE ${definitions})
endfunction()

# An installer built with a key it cannot use would refuse every release, so a malformed key stops
# the build: Base64 of 32 bytes is 43 characters, the last with its two low bits clear, and one "=".
# Without a key, the configuration stops unless unsigned releases are asked for on purpose
# (<allow_unsigned>): an installer that checks nothing must never be built by accident.
function(installer_check_signing_key key allow_unsigned)
  if(key STREQUAL "")
    if(NOT allow_unsigned)
      message(FATAL_ERROR "INSTALLER_SIGNING_PUBLIC_KEY is not set: an installer without the maker's public key "
        "would install releases that nobody signed. Make a key once with `installer-feed keygen DIR` (build the "
        "installer-feed target with -DINSTALLER_ALLOW_UNSIGNED=ON to get it) and configure with "
        "-DINSTALLER_SIGNING_PUBLIC_KEY=<the printed key>; or, for a development build whose releases are "
        "unsigned on purpose, with -DINSTALLER_ALLOW_UNSIGNED=ON")
    endif()
    return()
  endif()
  string(LENGTH "${key}" length)
  if(NOT length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "INSTALLER_SIGNING_PUBLIC_KEY \"${key}\" is not the Base64 of a 32-byte Ed25519 "
      "public key (44 characters ending in \"=\", as `installer-feed keygen` prints it)")
  endif()
endfunction()

# Stops the configuration when <key> of the JSON file <file> is not <expected>, the identity the
# build is for: a page configured for another product or version would install something else.
function(installer_check_identity_value file key expected)
  file(READ ${file} text)
  string(JSON value ERROR_VARIABLE error GET "${text}" ${key})
  if(error)
    message(FATAL_ERROR "${file}: cannot read \"${key}\": ${error}")
  endif()
  if(NOT value STREQUAL expected)
    message(FATAL_ERROR "${file} has \"${key}\" \"${value}\" but the build is for \"${expected}\" "
      "(project version, INSTALLER_PRODUCT and INSTALLER_APP_ID in the top CMakeLists.txt); make them agree")
  endif()
endfunction()

# Sets <out> to TRUE when linking <libraries> reaches one of INSTALLER_LIBSTDCXX_LIBRARIES.
function(installer_reaches_libstdcxx out)
  set(pending ${ARGN})
  set(seen "")
  set(${out} FALSE PARENT_SCOPE)
  while(pending)
    list(POP_FRONT pending library)
    if(library IN_LIST seen OR NOT TARGET ${library})
      continue()
    endif()
    list(APPEND seen ${library})
    if(library IN_LIST INSTALLER_LIBSTDCXX_LIBRARIES)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(type ${library} TYPE)
    get_target_property(imported ${library} IMPORTED)
    if(type STREQUAL "INTERFACE_LIBRARY" OR imported)
      get_target_property(next ${library} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(next ${library} LINK_LIBRARIES)
    endif()
    if(next)
      list(APPEND pending ${next})
    endif()
  endwhile()
endfunction()

# installer_program(<name> SOURCES <files> LIBS <libraries>): an executable, except in the libc++
# check when a library it needs is built for libstdc++: then its sources are compiled, not linked.
function(installer_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(foreign FALSE)
  if(INSTALLER_LIBCXX_CHECK)
    installer_reaches_libstdcxx(foreign ${ARG_LIBS})
  endif()
  if(foreign)
    add_library(${name} OBJECT ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()
