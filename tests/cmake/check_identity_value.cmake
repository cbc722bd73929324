# cmake -DFILE=... -DKEY=... -DEXPECTED=... -P check_identity_value.cmake: fails exactly when the
# build would refuse FILE for holding another identity under KEY.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/modules.cmake)
installer_check_identity_value("${FILE}" "${KEY}" "${EXPECTED}")
