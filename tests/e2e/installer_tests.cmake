# The whole installer against the local feed server, each test on its own private Xvfb. They share
# a lock anyway: each runs a window, a server and 7z, and the machine is small.
set(installer_e2e_products ${CMAKE_BINARY_DIR}/tests/e2e-products)
set(installer_e2e_environment
  "FEED_SERVER=$<TARGET_FILE:feed-server>;SAMPLE_PRODUCT=${CMAKE_SOURCE_DIR}/tools/make-sample-product;INSTALLER_FEED=$<TARGET_FILE:installer-feed>;SHARED_PRODUCTS=${installer_e2e_products};POLICY_ROOT=${CMAKE_BINARY_DIR}/tests/e2e-policy")

# The sample products most tests install unchanged, made once per run; each test copies its own.
add_test(NAME installer_e2e_products COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_products.sh ${installer_e2e_products})
set_tests_properties(installer_e2e_products PROPERTIES
  ENVIRONMENT "${installer_e2e_environment};SIGNING_KEY=${TEST_SIGNING_KEY}"
  LABELS e2e TIMEOUT 300 FIXTURES_SETUP installer_e2e_products)
foreach(scenario success resume retry stray_archive killed_unpack two_copies disk_full crash_resume proxy proxy_sign_in)
  add_test(NAME installer_e2e_${scenario} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_${scenario}.sh)
  set_tests_properties(installer_e2e_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-installer>;${installer_e2e_environment}"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)
endforeach()

# Piece hashes: a spoilt piece is fetched again alone; the archive is unpacked at its last piece,
# and a whole-file digest that then disagrees undoes that.
foreach(scenario corrupt_piece digest_differs)
  add_test(NAME installer_e2e_pieces_${scenario} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_pieces.sh ${scenario})
  set_tests_properties(installer_e2e_pieces_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-installer>;${installer_e2e_environment}"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)
endforeach()

# Differential installation from the installed bundle, and the archive whenever that path fails.
foreach(scenario changed_executable renamed deleted two_back damaged object_404 wrong_object first_install)
  add_test(NAME installer_e2e_tree_${scenario} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_tree.sh ${scenario})
  set_tests_properties(installer_e2e_tree_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-installer>;${installer_e2e_environment}"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)
endforeach()

# --verify and --repair against the description an installation kept of its release.
foreach(scenario whole after_update flipped_byte removed_folder extra_file changed_mode retargeted_link
        repair_flipped repair_each repair_gone)
  add_test(NAME installer_e2e_verify_${scenario} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_verify.sh ${scenario})
  set_tests_properties(installer_e2e_verify_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-installer>;${installer_e2e_environment}"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)
endforeach()
foreach(scenario tampered_feed tampered_tree)
  add_test(NAME installer_e2e_verify_${scenario} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_verify.sh ${scenario})
  set_tests_properties(installer_e2e_verify_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-signed-installer>;${installer_e2e_environment};SIGNING_KEY=${TEST_SIGNING_KEY}"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)
endforeach()

# Updates by patches against the installed content; a patch in doubt takes its object, a plan not
# clearly cheaper than the archive takes the archive.
foreach(scenario patch_release two_back user_modified patch_404 wrong_patch ignore_range many_small not_cheaper)
  add_test(NAME installer_e2e_delta_${scenario} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_delta.sh ${scenario})
  set_tests_properties(installer_e2e_delta_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-installer>;${installer_e2e_environment}"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)
endforeach()

# Mirrors in the feed take over from an origin that fails or stalls.
foreach(scenario origin_503 origin_stall)
  add_test(NAME installer_e2e_mirrors_${scenario} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_mirrors.sh ${scenario})
  set_tests_properties(installer_e2e_mirrors_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-installer>;${installer_e2e_environment}"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)
endforeach()

# The real install command under the shell test page, which can call it twice.
add_test(NAME installer_e2e_second_install COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_second_install.sh)
set_tests_properties(installer_e2e_second_install PROPERTIES
  ENVIRONMENT "INSTALLER=$<TARGET_FILE:shell-test-installer>;${installer_e2e_environment}"
  LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)

# The installer whose default feed is the local https server (tests/e2e/CMakeLists.txt).
add_test(NAME installer_e2e_alternate COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_alternate.sh)
set_tests_properties(installer_e2e_alternate PROPERTIES
  ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-network-installer>;${installer_e2e_environment};TLS_PORT=${INSTALLER_E2E_TLS_PORT};TLS_DIR=${CMAKE_BINARY_DIR}/tests/e2e-tls"
  LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)

# The same test network installer with the tests' signing key built in (tests/e2e/CMakeLists.txt):
# signed releases install, and whatever is not signed with that key is refused or healed.
foreach(scenario signed older_replayed version_edited shadow_installer archive_swapped other_product unsigned healed)
  add_test(NAME installer_e2e_signature_${scenario}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_signature.sh ${scenario})
  set_tests_properties(installer_e2e_signature_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-signed-installer>;${installer_e2e_environment};TLS_PORT=${INSTALLER_E2E_TLS_PORT};TLS_DIR=${CMAKE_BINARY_DIR}/tests/e2e-tls;SIGNING_KEY=${TEST_SIGNING_KEY}"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)
endforeach()

# Trust over time with the same signed installer, silent: serials, expiry, the trust state, and
# digests from the default feed only of the release being installed.
foreach(scenario edited replay_no_app replay_older_app expired stale_edge max_age other_product state_damaged
        alternate_older alternate_newer floor)
  add_test(NAME installer_e2e_trust_${scenario} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_trust.sh ${scenario})
  set_tests_properties(installer_e2e_trust_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-signed-installer>;${installer_e2e_environment};TLS_PORT=${INSTALLER_E2E_TLS_PORT};TLS_DIR=${CMAKE_BINARY_DIR}/tests/e2e-tls;SIGNING_KEY=${TEST_SIGNING_KEY}"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)
endforeach()

# A signed release whose tree manifest was edited after signing: refused, the archive installed.
add_test(NAME installer_e2e_tree_signed_manifest COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_tree.sh signed_manifest)
set_tests_properties(installer_e2e_tree_signed_manifest PROPERTIES
  ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-signed-installer>;${installer_e2e_environment};SIGNING_KEY=${TEST_SIGNING_KEY}"
  LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)

# An unprivileged user updates an app in a root-owned applications folder through an authorisation
# helper that really runs as root; needs root to set that up, and is skipped without it.
add_test(NAME installer_e2e_admin_swap COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_admin_swap.sh)
set_tests_properties(installer_e2e_admin_swap PROPERTIES
  ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-admin-installer>;ROOT_PKEXEC=$<TARGET_FILE:test-root-pkexec>;${installer_e2e_environment}"
  LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e SKIP_RETURN_CODE 77)

# Servers and archives as makers have them: a farm of nodes, a size one byte short, a Mac-made
# archive, a server that ignores Range, a slow tracking server.
foreach(scenario farm short_size mac_archive ignore_range slow_tracker)
  add_test(NAME installer_e2e_faithful_${scenario}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_faithful.sh ${scenario})
  set_tests_properties(installer_e2e_faithful_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-installer>;${installer_e2e_environment}"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)
endforeach()

# Every posted phase at the tracking server, in order: a slow one, and a run faster than the view.
foreach(scenario slow_server fast_install)
  add_test(NAME installer_e2e_tracking_${scenario}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_tracking.sh ${scenario})
  set_tests_properties(installer_e2e_tracking_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-installer>;${installer_e2e_environment}"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)
endforeach()

# One outcome report per run at the local collector, and the maker's summary of them.
add_test(NAME installer_e2e_outcome COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_outcome.sh)
set_tests_properties(installer_e2e_outcome PROPERTIES
  ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-installer>;${installer_e2e_environment}"
  LABELS e2e TIMEOUT 600 RESOURCE_LOCK installer_e2e)

# The page in the user's language from the locale settings alone, with a screenshot of each.
foreach(scenario fr ar)
  add_test(NAME installer_e2e_language_${scenario}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_language.sh ${scenario})
  set_tests_properties(installer_e2e_language_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-installer>;${installer_e2e_environment};SCREENSHOTS=${CMAKE_BINARY_DIR}/tests/artifacts"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)
endforeach()

# The installer as a management tool runs it: --silent, no display at all, judged by its exit
# status and its result line.
foreach(scenario success feed_missing wrong_digest no_rights locked disk_full sigterm policy pac system_pac proxy_sign_in bad_policy command_line)
  add_test(NAME installer_e2e_silent_${scenario}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_silent.sh ${scenario})
  set_tests_properties(installer_e2e_silent_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-installer>;${installer_e2e_environment}"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e SKIP_RETURN_CODE 77)
endforeach()

# What management tools rely on besides installing: --check, the checks before any archive byte,
# the app running and the receipt.
foreach(scenario check app_fail app_quit app_ignores_quit app_defer disk architecture system_version locked)
  add_test(NAME installer_e2e_admin_preflight_${scenario}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_admin_preflight.sh ${scenario})
  set_tests_properties(installer_e2e_admin_preflight_${scenario} PROPERTIES
    ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-installer>;${installer_e2e_environment}"
    LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e SKIP_RETURN_CODE 77)
endforeach()

# The page's progress bar as a screen reader finds it in the real window, through AT-SPI.
add_test(NAME installer_e2e_accessibility COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_accessibility.sh)
set_tests_properties(installer_e2e_accessibility PROPERTIES
  ENVIRONMENT "INSTALLER=$<TARGET_FILE:test-installer>;${installer_e2e_environment}"
  LABELS e2e TIMEOUT 300 RESOURCE_LOCK installer_e2e)

# Every whole-installer test may take its product from the shared ones.
get_property(installer_e2e_tests DIRECTORY PROPERTY TESTS)
list(FILTER installer_e2e_tests INCLUDE REGEX "^installer_e2e_")
list(REMOVE_ITEM installer_e2e_tests installer_e2e_products)
set_tests_properties(${installer_e2e_tests} PROPERTIES FIXTURES_REQUIRED installer_e2e_products)
