# The Debian package of the node: `cpack -G DEB` in a build directory (scripts/package makes a
# release build and runs it). It holds the program, its desktop entry, its icons in the hicolor
# theme (where the tray finds its icon), the package type the updater reads, its manual page,
# and the copyright and changelog files.
if(NOT TARGET ziveve-zired)
  return()
endif()

set(_zz_pkg_name ziveve-zired)
set(_zz_pkg_src ${CMAKE_SOURCE_DIR}/app/package)
set(_zz_pkg_out ${CMAKE_BINARY_DIR}/package)
set(_zz_id net.ziveve.zired)  # the identifier of the application context

install(TARGETS ziveve-zired RUNTIME DESTINATION bin)
install(FILES ${_zz_pkg_src}/${_zz_id}.desktop DESTINATION share/applications)
foreach(_zz_icon "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" _zz_icon "${_zz_icon}")
  list(GET _zz_icon 0 _zz_size)
  list(GET _zz_icon 1 _zz_file)
  install(FILES ${CMAKE_SOURCE_DIR}/app/icons/${_zz_file}
          DESTINATION share/icons/hicolor/${_zz_size}/apps RENAME ${_zz_id}.png)
endforeach()

# The updater picks the release entry of the package type recorded beside the program.
file(WRITE ${_zz_pkg_out}/bundle-type "deb\n")
install(FILES ${_zz_pkg_out}/bundle-type DESTINATION lib/${_zz_pkg_name})

configure_file(${_zz_pkg_src}/changelog.in ${_zz_pkg_out}/changelog @ONLY)
find_program(ZZ_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${_zz_pkg_out}/changelog.gz
  COMMAND ${ZZ_GZIP} -9 -n -c ${_zz_pkg_out}/changelog > ${_zz_pkg_out}/changelog.gz
  DEPENDS ${_zz_pkg_out}/changelog)
add_custom_command(OUTPUT ${_zz_pkg_out}/${_zz_pkg_name}.1.gz
  COMMAND ${ZZ_GZIP} -9 -n -c ${_zz_pkg_src}/${_zz_pkg_name}.1 > ${_zz_pkg_out}/${_zz_pkg_name}.1.gz
  DEPENDS ${_zz_pkg_src}/${_zz_pkg_name}.1)
add_custom_target(zz_package_docs ALL
  DEPENDS ${_zz_pkg_out}/changelog.gz ${_zz_pkg_out}/${_zz_pkg_name}.1.gz)
install(FILES ${_zz_pkg_out}/${_zz_pkg_name}.1.gz DESTINATION share/man/man1)
install(FILES ${_zz_pkg_src}/copyright ${_zz_pkg_out}/changelog.gz
        DESTINATION share/doc/${_zz_pkg_name})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${_zz_pkg_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ziveve")
set(CPACK_PACKAGE_CONTACT "Ziveve Zired developers <dev@ziveve.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "probe node of the Ziveve censorship-measurement network")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "A tray application that measures web blocking from the user's network every\n fifteen minutes and submits signed results, runs a user-space WireGuard VPN\n client, and carries an end-to-end encrypted chat client in its popup.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${_zz_pkg_name})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ziveve.net")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries the program links come from dpkg-shlibdeps; these it loads or runs at run time:
# the tray library, TLS for the web view and the updater, the privilege prompt and the network
# tools of the VPN client.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libayatana-appindicator3-1, glib-networking, pkexec, iproute2, iptables")
# GNOME Shell shows no app indicator without this extension, and the tray icon holds Quit.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-shell-extension-appindicator")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
