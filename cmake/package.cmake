# What `cmake --install` puts where, and the Debian package CPack makes of it
# (scripts/package.sh). Paths follow Debian 12: programs under /usr, the unit under
# /lib/systemd/system, settings in /etc/default.

install(TARGETS skiffd RUNTIME DESTINATION sbin)
# The client comes from its own folder; a tree without it packages the service alone.
if(TARGET skiff)
  install(TARGETS skiff RUNTIME DESTINATION bin)
endif()

install(FILES packaging/skiffd.service DESTINATION /lib/systemd/system)
install(FILES packaging/skiff.default DESTINATION /etc/default RENAME skiff)
# The default destination, which the unit allows writes to.
install(DIRECTORY DESTINATION /var/backups/skiff
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# Man pages compressed, as Debian keeps them.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(man_pages docs/man/skiffd.8)
if(TARGET skiff AND EXISTS ${CMAKE_SOURCE_DIR}/docs/man/skiff.1)
  list(APPEND man_pages docs/man/skiff.1)
endif()
set(man_outputs)
foreach(page ${man_pages})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  set(out ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP_PROGRAM} -9n -c ${CMAKE_SOURCE_DIR}/${page} > ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/${page} VERBATIM)
  list(APPEND man_outputs ${out})
  install(FILES ${out} DESTINATION share/man/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_outputs})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skiff)
set(CPACK_PACKAGE_VENDOR "Skiff")
set(CPACK_PACKAGE_CONTACT "Skiff maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file-level backups out of LXD containers, driven over HTTP")
set(CPACK_PACKAGE_DESCRIPTION
    "skiffd copies a container on its LXD server, runs a command in the copy, and pulls the\nfiles it lists into a local directory. skiff posts such a job and waits for its outcome.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The run-time libraries, as dpkg-shlibdeps finds them in the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "lxd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/conffiles ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
