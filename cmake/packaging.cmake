# Installation layout, portability of the binary, and the Debian package.
#
#   cmake --build build && cpack --config build/CPackConfig.cmake -B build/package
#
# gives build/package/talvorn-linux-agent_<version>_<arch>.deb with the
# installer in /usr/sbin and its manual page in section 8.

include(GNUInstallDirs)

# The binary must run on older distributions than the one that built it: the
# C++ runtime and libgcc go in statically, so that the only dynamic
# dependencies left are the C library and libraries that every target
# distribution ships under a stable soname (libcurl.so.4, libcrypto.so.3).
# Relocations are resolved and made read-only at start, as in Debian's own
# package builds.
target_link_options(talvorn-linux-agent PRIVATE -static-libstdc++ -static-libgcc
                    LINKER:-z,relro LINKER:-z,now)
# Built against an older release's C library (cmake/toolchain-sysroot.cmake):
# supply the few newer C library symbols that the static runtime refers to.
# The static libcrypto (the older release's OpenSSL 1.1) must stay the
# installer's own: exported, its symbols would take the place of the host's
# OpenSSL 3 functions that the host's libcurl and libssl call, and the first
# HTTPS request crashes (seen on Debian 12). --exclude-libs keeps every
# symbol of a static library out of the dynamic symbol table.
if(TALVORN_PORTABLE_BUILD)
  target_sources(talvorn-linux-agent PRIVATE packaging/portable/glibc_compat.cpp)
  target_link_options(talvorn-linux-agent PRIVATE -pthread LINKER:--exclude-libs,ALL)
endif()

set(manual_page_source ${CMAKE_CURRENT_SOURCE_DIR}/docs/talvorn-linux-agent.8)
set(manual_page_gz ${CMAKE_CURRENT_BINARY_DIR}/docs/talvorn-linux-agent.8.gz)
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/docs/changelog.gz)
# gzip -n leaves out the name and time stamp, so the package is reproducible.
add_custom_command(
  OUTPUT ${manual_page_gz} ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/docs
  COMMAND ${CMAKE_COMMAND} -E copy ${manual_page_source} ${CMAKE_CURRENT_BINARY_DIR}/docs/talvorn-linux-agent.8
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog ${CMAKE_CURRENT_BINARY_DIR}/docs/changelog
  COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/docs/talvorn-linux-agent.8 ${CMAKE_CURRENT_BINARY_DIR}/docs/changelog
  DEPENDS ${manual_page_source} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog
  COMMENT "Compressing the manual page and the changelog"
  VERBATIM)
add_custom_target(talvorn-docs ALL DEPENDS ${manual_page_gz} ${changelog_gz})

install(TARGETS talvorn-linux-agent RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${manual_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${changelog_gz} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/talvorn-linux-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvorn-linux-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installer for the Linux host monitoring agent")
# CPack puts the summary on the Description line and indents this text under
# it; an empty line becomes the paragraph separator.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"talvorn-linux-agent is a one-shot installer that an administrator runs once
as root to turn a host into a monitored node. It downloads the
OpenTelemetry Collector (contrib distribution), verifies the archive's
SHA-256 digest, installs it with a service account, an environment file,
the collector configuration and two helper programs, and starts three
systemd services that send host metrics, journal logs, process records
and an identity metric over OTLP/HTTPS to a gateway collector.

Installing this package installs only the installer and its manual page;
nothing is set up until talvorn-linux-agent is run.")
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Talvorn Agent Maintainers <agent-maintainers@talvorn.example>")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack names the architecture of the machine it runs on; a cross build's
# package is for its target's (cmake/toolchain-arm64.cmake).
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# What the installer and the helper programs it writes run beyond the
# Essential packages (bash, coreutils, tar, gzip, grep: always present, and
# lintian rejects unversioned dependencies on them): curl for the download
# and the probes, the account tools, systemd, nc for the identity responder
# (any of the three netcats it supports), ps for the process logger, and
# awk. dpkg-shlibdeps adds the shared
# libraries (libc6, libcurl4, libssl3).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "curl, netcat-openbsd | netcat-traditional | ncat, procps, passwd, systemd, mawk | gawk")
if(TALVORN_PORTABLE_BUILD)
  # dpkg-shlibdeps would read this machine's newer libc6 symbols file; the
  # binary was linked against the sysroot's C library, which bounds what it
  # needs. libcurl4 is 7.58 or newer wherever it exists.
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6 (>= 2.31), libcurl4")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_TALVORN_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package_date.cmake)
include(CPack)

# The Ansible collection talvorn.linux_agent
# (deploy/ansible_collections/talvorn/linux_agent), built into
# build/talvorn-linux_agent-<version>.tar.gz.
add_custom_target(ansible-collection
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/build-collection.sh ${CMAKE_CURRENT_BINARY_DIR}
  COMMENT "Building the Ansible collection talvorn.linux_agent"
  VERBATIM)

if(TALVORN_BUILD_TESTS)
  add_test(NAME packaging.manual_page
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/manual_page_test.sh)
  add_test(NAME packaging.debian_package
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/debian_package_test.sh)
  # The collection's role and playbook against ansible-lint's production
  # profile, as they are in the tree.
  add_test(NAME packaging.ansible_lint
           COMMAND ansible-lint --nocolor --profile production playbooks/site.yml roles/talvorn_agent
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/deploy/ansible_collections/talvorn/linux_agent)
  # Its cache (ansible-compat's) goes into the build tree, not ~/.cache.
  set_tests_properties(packaging.ansible_lint PROPERTIES LABELS packaging
    ENVIRONMENT "XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/ansible-lint-cache")
  # A second build of the same sources, elsewhere, packaged later: the same
  # bytes (a few minutes: the installer is built again).
  add_test(NAME packaging.reproducible_package
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/reproducible_package_test.sh)
  # The role as the collection talvorn.linux_agent: built, installed,
  # documented and linted (no host).
  add_test(NAME packaging.ansible_collection
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/ansible_collection_test.sh)
  # Builds against Debian 11's C library in a sysroot made from Debian's
  # mirror (about 2 minutes the first time, then cached).
  add_test(NAME packaging.portable_build
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/portable_build_test.sh)
  set_tests_properties(packaging.portable_build PROPERTIES TIMEOUT 900 RESOURCE_LOCK portable_sysroot)
  # Cross-builds the arm64 installer, its package and its portable form
  # (scripts/build-arm64.sh; a few minutes, the sysroot about 2 the first
  # time) into the folders the arm64 sandbox host scenarios take them from.
  add_test(NAME packaging.arm64_build
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/arm64_build_test.sh)
  set_tests_properties(packaging.arm64_build PROPERTIES TIMEOUT 1800 COST 2000 FIXTURES_SETUP arm64_build)
  set_tests_properties(packaging.manual_page packaging.debian_package packaging.reproducible_package
                       packaging.ansible_collection
                       packaging.portable_build packaging.arm64_build PROPERTIES
    LABELS packaging
    ENVIRONMENT "TALVORN_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR};TALVORN_BUILD_DIR=${CMAKE_CURRENT_BINARY_DIR};TALVORN_BINARY=$<TARGET_FILE:talvorn-linux-agent>;TALVORN_VERSION=${PROJECT_VERSION}")
  set_property(TEST packaging.arm64_build APPEND PROPERTY LABELS arm64)
endif()
