# cmake -DKEY=... [-DALLOW_UNSIGNED=ON] -P check_signing_key.cmake: fails exactly when the build
# would refuse KEY as INSTALLER_SIGNING_PUBLIC_KEY.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/modules.cmake)
installer_check_signing_key("${KEY}" "${ALLOW_UNSIGNED}")
