# cmake --install puts the binary in bin/ and the systemd unit where systemd looks for it;
# scripts/package turns the same layout into a Debian package.
include(GNUInstallDirs)
# The unit names the binary by the prefix chosen at install time (--prefix, or /usr for the package),
# so that a plain `cmake --install` into /usr/local starts the binary it just installed. It is
# written straight into the destination: installing or packaging never rewrites the build tree.
set(FCB_UNIT_SOURCE ${PROJECT_SOURCE_DIR}/contrib/friendcode-bot.service)
install(CODE "
  file(READ \"${FCB_UNIT_SOURCE}\" unit)
  string(REPLACE \"ExecStart=/usr/bin/\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/bin/\" unit \"\${unit}\")
  string(REPLACE \"file:///usr/share/doc/\" \"file://\${CMAKE_INSTALL_PREFIX}/share/doc/\" unit \"\${unit}\")
  set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/friendcode-bot.service\")
  message(STATUS \"Installing: \${dest}\")
  file(WRITE \"\${dest}\" \"\${unit}\")
  file(CHMOD \"\${dest}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${dest}\")
")

# Debian's documentation conventions: a machine-readable copyright file, and the changelog and the
# manual page compressed with gzip -9n (no name or time stamp, so that the package is reproducible).
file(STRINGS ${PROJECT_SOURCE_DIR}/contrib/changelog fcb_changelog_top LIMIT_COUNT 1)
if(NOT fcb_changelog_top MATCHES "^friendcode-bot \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "contrib/changelog: the latest entry must be for version ${PROJECT_VERSION} "
                      "(found \"${fcb_changelog_top}\")")
endif()
set(fcb_gzipped "")
foreach(doc changelog friendcode-bot.1)
  set(gz ${CMAKE_BINARY_DIR}/doc/${doc}.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
                     COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/contrib/${doc} > ${gz}
                     DEPENDS ${PROJECT_SOURCE_DIR}/contrib/${doc} VERBATIM)
  list(APPEND fcb_gzipped ${gz})
endforeach()
add_custom_target(fcb_docs ALL DEPENDS ${fcb_gzipped})
install(FILES ${PROJECT_SOURCE_DIR}/contrib/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/doc/friendcode-bot.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/config.example.yaml
        DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME friendcode-bot)
set(CPACK_PACKAGE_CONTACT "friendcode-bot maintainers <maintainers@friendcode-bot.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries come from shlibdeps; the trusted roots that Discord's certificates are checked
# against do not (a minimal system has none, and every TLS handshake would fail).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of at most 79 characters: dpkg adds a space in front of each.
set(CPACK_PACKAGE_DESCRIPTION
    "friendcode-bot answers two slash commands on Discord. /link-steam sends a
member a link to the verification site that ties their Discord account to
their Steam account; /show-team lists the CS:GO friend codes of everybody in
the caller's voice channel, as the account-link backend knows them. The
package installs a hardened systemd unit; the bot's token goes in
/etc/friendcode-bot/config.yaml, which the unit hands to the service as a
credential.")
# Release builds carry no debug information; the symbol table is dropped too.
set(CPACK_STRIP_FILES ON)
include(CPack)
