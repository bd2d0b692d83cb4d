# The Debian package (cpack -G DEB in the build folder): the program, its configuration file,
# the systemd service and socket, the logrotate file, the manual page made from the program's
# own help, the copyright file and the changelog.
include(GNUInstallDirs)

set(AGN_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
set(AGN_PACKAGE_OUT ${CMAKE_BINARY_DIR}/package)

find_program(AGN_HELP2MAN help2man)
if(AGN_HELP2MAN)
  add_custom_command(OUTPUT ${AGN_PACKAGE_OUT}/agngener.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${AGN_PACKAGE_OUT}
    COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/make_manpage.sh $<TARGET_FILE:agngener>
            ${AGN_PACKAGE_OUT}/agngener.1.gz
    DEPENDS agngener ${CMAKE_SOURCE_DIR}/cmake/make_manpage.sh
    COMMENT "Writing the manual page agngener(1) from the program's help")
  add_custom_target(agngener_manpage ALL DEPENDS ${AGN_PACKAGE_OUT}/agngener.1.gz)
  install(FILES ${AGN_PACKAGE_OUT}/agngener.1.gz DESTINATION share/man/man1)
endif()

configure_file(${AGN_PACKAGING}/changelog.in ${AGN_PACKAGE_OUT}/changelog @ONLY)
add_custom_command(OUTPUT ${AGN_PACKAGE_OUT}/changelog.gz
  COMMAND gzip -9nf ${AGN_PACKAGE_OUT}/changelog -c > ${AGN_PACKAGE_OUT}/changelog.gz
  DEPENDS ${AGN_PACKAGE_OUT}/changelog)
add_custom_target(agngener_changelog ALL DEPENDS ${AGN_PACKAGE_OUT}/changelog.gz)

# The packaged program is linked with full RELRO, as Debian's hardening flags ask.
target_link_options(agngener PRIVATE -Wl,-z,relro,-z,now)
install(TARGETS agngener RUNTIME DESTINATION bin)
install(FILES ${AGN_PACKAGING}/agngener.conf DESTINATION /etc/agngener)
install(FILES ${AGN_PACKAGING}/agngener.logrotate DESTINATION /etc/logrotate.d RENAME agngener)
install(FILES ${AGN_PACKAGING}/agngener.service ${AGN_PACKAGING}/agngener.socket
  DESTINATION /lib/systemd/system)
install(FILES ${AGN_PACKAGING}/copyright ${AGN_PACKAGE_OUT}/changelog.gz
  DESTINATION share/doc/agngener)
if(EXISTS ${CMAKE_SOURCE_DIR}/docs/ADMIN.md)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/ADMIN.md DESTINATION share/doc/agngener)
endif()

file(WRITE ${AGN_PACKAGE_OUT}/conffiles
  "/etc/agngener/agngener.conf\n/etc/logrotate.d/agngener\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME agngener)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "AGnGener maintainers <agngener@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launch pages of the ERP and HR suites")
set(CPACK_PACKAGE_DESCRIPTION
  "agngener answers the suites' launch URLs with ActiveX pages, XBAP pages,\n"
  "redirects and error pages. It reads the suites' INI files and the version\n"
  "resources of the client components under each site root, runs as an\n"
  "HTTP/1.1 server (a hardened systemd service) and checks a site offline.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${AGN_PACKAGE_OUT}/conffiles)

# A package without Depends: or without its manual page is never made: cpack reads this file
# first and stops, naming what to install, when file or dpkg-shlibdeps (which CPack's DEB
# generator needs for the package and its Depends:) is missing, or when help2man was missing
# when this folder was configured.
if(AGN_HELP2MAN)
  set(AGN_MANPAGE_CONFIGURED ON)
else()
  set(AGN_MANPAGE_CONFIGURED OFF)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/package_checks.cmake.in
  ${AGN_PACKAGE_OUT}/package_checks.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${AGN_PACKAGE_OUT}/package_checks.cmake)
include(CPack)
