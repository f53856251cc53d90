# What `cmake --install` puts under its prefix, and the Debian package that
# `make package` builds from the same rules with CPack. Only the node's
# executable is installed: the test, benchmark and fuzz targets have no
# install rule, and GoogleTest and Google Benchmark come from Debian's
# packages, which add none.
#
#   bin/relay-chain                          the node
#   share/relay-chain/web/                   the browser console (web/)
#   share/doc/relay-chain/                   README.md, openapi.yaml, copyright
#   lib/systemd/system/relay-chain.service   the system service
#   share/lintian/overrides/relay-chain      the package's lintian overrides

set(relayDocDir share/doc/relay-chain)

install(TARGETS relay-chain RUNTIME DESTINATION bin)
# A stripped install (--strip, and the package) also drops the compiler's
# version notes, as Debian's own package tools do.
install(CODE "set(relayStrip \"${CMAKE_STRIP}\")")
install(CODE [[
if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND "${relayStrip}" --remove-section=.comment
                          "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/relay-chain"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
]])
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION share/relay-chain/web)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/openapi.yaml
              ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${relayDocDir})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION share/lintian/overrides RENAME relay-chain)

# The unit names the installed executable, whose path is known only when
# installing: `cmake --install --prefix P` may choose another prefix than the
# one configured, and CPack installs under /usr. So the unit is written at
# install time, from the prefix then in force.
set(relayUnitIn ${PROJECT_SOURCE_DIR}/packaging/relay-chain.service.in)
set(relayUnitOut ${PROJECT_BINARY_DIR}/packaging/relay-chain.service)
install(CODE "set(relayUnitIn \"${relayUnitIn}\")
set(relayUnitOut \"${relayUnitOut}\")
set(relayDocDir \"${relayDocDir}\")")
install(CODE [[
set(bindir "${CMAKE_INSTALL_PREFIX}/bin")
set(docdir "${CMAKE_INSTALL_PREFIX}/${relayDocDir}")
configure_file("${relayUnitIn}" "${relayUnitOut}" @ONLY)
]])
install(FILES ${relayUnitOut} DESTINATION lib/systemd/system)

# The Debian package: relay-chain_<version>_<arch>.deb in the build folder.
# The executable is static, so the package depends on no library.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE relayDebArch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT relayDebArch)
  set(relayDebArch amd64)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME relay-chain)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "relay-chain maintainers")
set(CPACK_PACKAGE_CONTACT
    "relay-chain maintainers <maintainers@users.noreply.c-seed-7b791750.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small proof-of-stake relay chain node")
set(CPACK_PACKAGE_DESCRIPTION
    "A console process that keeps, in memory only, a token ledger, a registry of
validators and stakes with epoch rewards and claims, and its own ECDSA P-256
key, and serves a staking HTTP API on port 8080 for browser clients.

The package installs the node, a systemd service for it (not enabled), the
browser console and the API description.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Install into the staging folder through DESTDIR, so the rules see /usr as
# their prefix and the unit names /usr/bin/relay-chain.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME ${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${relayDebArch}.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${relayDebArch})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# Files owned by root, directories 0755, as Debian's tools make them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
