# SPDX-License-Identifier: MIT
# Manual pages from one source: each program's --help is its table of
# commands and options, and the page is written from it at build time.
#
#   ambrix_man_page(<target> <section> <install component>)
#
# takes the template docs/man/<target>.<section>.in (the prose: description,
# files, signals, exit status, examples; @SYNOPSIS@ and @HELP@ on lines of
# their own where the usage lines and the rest of --help go), writes
# <build>/man/<target>.<section>, installs it with the component, and adds the
# test man.<target> (tests/man/check_man_page.sh): the page renders without a
# warning, and every option it names is one the program's --help lists.
# The help text's layout is the one cmake/help_to_roff.awk describes.
function(ambrix_man_page target section component)
  set(template "${PROJECT_SOURCE_DIR}/docs/man/${target}.${section}.in")
  set(page "${PROJECT_BINARY_DIR}/man/${target}.${section}")
  add_custom_command(OUTPUT "${page}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND sh "${PROJECT_SOURCE_DIR}/cmake/render_man_page.sh"
            "$<TARGET_FILE:${target}>" "${template}" "${page}" "${PROJECT_VERSION}"
    DEPENDS ${target} "${template}"
            "${PROJECT_SOURCE_DIR}/cmake/render_man_page.sh" "${PROJECT_SOURCE_DIR}/cmake/help_to_roff.awk"
    COMMENT "Manual page ${target}(${section}) from ${target} --help"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS "${page}")
  install(FILES "${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT ${component})
  if(AMBRIX_BUILD_TESTS)
    add_test(NAME man.${target}
      COMMAND sh "${PROJECT_SOURCE_DIR}/tests/man/check_man_page.sh" "$<TARGET_FILE:${target}>" "${page}")
    set_tests_properties(man.${target} PROPERTIES TIMEOUT 60)
  endif()
endfunction()
