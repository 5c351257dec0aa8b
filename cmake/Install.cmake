# cmake --install puts the binary in bin/ and the systemd unit where systemd looks for it;
# scripts/package turns the same layout into a Debian package.
include(GNUInstallDirs)
# The unit names the binary by the prefix chosen at install time (--prefix, or /usr for the package),
# so that a plain `cmake --install` into /usr/local starts the binary it just installed.
set(FCB_UNIT_SOURCE ${PROJECT_SOURCE_DIR}/contrib/friendcode-bot.service)
set(FCB_UNIT_STAGED ${CMAKE_BINARY_DIR}/contrib/friendcode-bot.service)
install(CODE "
  file(READ \"${FCB_UNIT_SOURCE}\" unit)
  string(REPLACE \"ExecStart=/usr/bin/\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/bin/\" unit \"\${unit}\")
  string(REPLACE \"file:///usr/share/doc/\" \"file://\${CMAKE_INSTALL_PREFIX}/share/doc/\" unit \"\${unit}\")
  file(WRITE \"${FCB_UNIT_STAGED}\" \"\${unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE FILES \"${FCB_UNIT_STAGED}\")
")
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/config.example.yaml
        DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME friendcode-bot)
set(CPACK_PACKAGE_CONTACT "friendcode-bot maintainers <maintainers@friendcode-bot.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
include(CPack)
