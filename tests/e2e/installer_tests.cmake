# The whole installer against the local feed server, each test on its own private Xvfb. They share
# a lock anyway: each runs a window, a server and 7z, and the machine is small.
foreach(scenario success resume retry)
  add_test(NAME installer_e2e_${scenario} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_${scenario}.sh)
  set_tests_properties(installer_e2e_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:online-installer>;FEED_SERVER=$<TARGET_FILE:feed-server>;SAMPLE_PRODUCT=${CMAKE_SOURCE_DIR}/tools/make-sample-product"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)
endforeach()
