# Read by cpack as it makes the package (CPACK_PROJECT_CONFIG_FILE): the
# package's time stamps (its ar members', its tar entries') are the time of
# the commit it was built from, as SOURCE_DATE_EPOCH says (CPack's DEB
# generator takes that variable), so that two builds of one commit give the
# same bytes and a rebuilt package is not taken for a new one. Outside a git
# checkout (a source archive), the date of the changelog's last entry, as
# Debian's own package builds take it. A SOURCE_DATE_EPOCH given in the
# environment wins.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_TALVORN_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE package_date OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE package_date_status ERROR_QUIET)
  if(NOT package_date_status EQUAL 0 OR NOT package_date MATCHES "^[0-9]+$")
    execute_process(COMMAND dpkg-parsechangelog -l "${CPACK_TALVORN_SOURCE_DIR}/packaging/debian/changelog"
                            -S Timestamp
                    OUTPUT_VARIABLE package_date OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${package_date}")
endif()
