# cmake --install puts the binary in bin/ and the systemd unit where systemd looks for it;
# scripts/package turns the same layout into a Debian package.
include(GNUInstallDirs)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/friendcode-bot.service DESTINATION lib/systemd/system)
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
