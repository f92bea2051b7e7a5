# Install rules and the Debian packages (CPack DEB, one per component):
# "controller", boatd, its stop step boatd-motors-off, the systemd unit and
# the broker settings file as a conffile; "remote", boatd-remote, the
# remote-control page and the mosquitto set-up that serves it (needs the
# page's npm packages: `npm ci` in web/ first). Build the packages with:
#   cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DBOATD_TESTS=OFF
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
# Packages install under /usr, the default prefix; cpack refuses any other.
# A package is built for the architecture of the compiler (arm64 with
# cmake/aarch64-linux-gnu.cmake). Its name says which GPIO backend it carries:
# "boatd" drives the board through libwiringPi or through the kernel's GPIO
# lines (libgpiod) and PWM class; "boatd-gpio-sim" carries the
# stand-in, which drives no pin at all, and is for testing only.
include(GNUInstallDirs)

# Whoever builds the package for a boat puts their own name and address here.
set(BOATD_PACKAGE_CONTACT "boatd developers <boatd@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# The package's name says which GPIO backend it carries.
if(BOATD_GPIO_BACKEND STREQUAL "wiringpi")
  set(CPACK_DEBIAN_PACKAGE_NAME boatd)
  set(CPACK_DEBIAN_CONTROLLER_PACKAGE_CONFLICTS boatd-gpio-sim)
  set(boatd_gpio_text "It drives the motors through the board's GPIO library, libwiringPi.")
  # A libwiringPi that no Debian package owns (built and installed by hand, as
  # board vendors often ship it) gives dpkg-shlibdeps nothing to depend on:
  # its directory is then searched as the board's own, outside the package's
  # dependencies. A packaged one becomes a dependency like the others.
  get_filename_component(boatd_wiringpi_real "${WIRINGPI_LIBRARY}" REALPATH)
  execute_process(COMMAND dpkg-query -S "${boatd_wiringpi_real}" RESULT_VARIABLE boatd_wiringpi_unowned
                  OUTPUT_QUIET ERROR_QUIET)
  if(boatd_wiringpi_unowned)
    get_filename_component(boatd_wiringpi_dir "${boatd_wiringpi_real}" DIRECTORY)
    set(CPACK_DEBIAN_CONTROLLER_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${boatd_wiringpi_dir}")
    message(STATUS "libwiringPi belongs to no Debian package: the package does not depend on it")
  endif()
elseif(BOATD_GPIO_BACKEND STREQUAL "kernel")
  # libgpiod2 comes from dpkg-shlibdeps, as every other library.
  set(CPACK_DEBIAN_PACKAGE_NAME boatd)
  set(CPACK_DEBIAN_CONTROLLER_PACKAGE_CONFLICTS boatd-gpio-sim)
  string(CONCAT boatd_gpio_text
         "It drives the motors through the kernel: the direction pins as GPIO\n"
         "lines (libgpiod), the two PWM pins as channels of the PWM class, on the\n"
         "board's pins given in [gpio] of the settings file.")
else()
  set(CPACK_DEBIAN_PACKAGE_NAME boatd-gpio-sim)
  set(CPACK_DEBIAN_CONTROLLER_PACKAGE_CONFLICTS boatd)
  string(CONCAT boatd_gpio_text
         "This build carries the project's GPIO stand-in instead of the board's\n"
         "GPIO library: it drives no pin, so on a boat the motors do nothing.\n"
         "For testing only.")
endif()

set(BOATD_SBIN_DIR "${CMAKE_INSTALL_FULL_SBINDIR}")
# Debian keeps a package's documents under its own name.
set(boatd_doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_PACKAGE_NAME}")
set(BOATD_DOC_DIR "${CMAKE_INSTALL_PREFIX}/${boatd_doc_dir}")
# Debian 12's systemd and dpkg keep packaged units in /lib/systemd/system;
# systemd also reads <prefix>/lib/systemd/system for a prefix of one's own.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(BOATD_UNIT_DIR "/lib/systemd/system")
else()
  set(BOATD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

install(TARGETS boatd-motors-off RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

configure_file(${PROJECT_SOURCE_DIR}/packaging/boatd.service.in ${PROJECT_BINARY_DIR}/packaging/boatd.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/boatd.service DESTINATION ${BOATD_UNIT_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The settings file goes where boatd reads it, readable by root alone: it
# holds the broker password. Only an absolute path makes sense on a board.
set(BOATD_CONFFILES "")
if(IS_ABSOLUTE "${BOATD_CONFIG_FILE}")
  get_filename_component(boatd_config_dir "${BOATD_CONFIG_FILE}" DIRECTORY)
  get_filename_component(boatd_config_name "${BOATD_CONFIG_FILE}" NAME)
  install(FILES ${PROJECT_SOURCE_DIR}/etc/boatd.conf DESTINATION ${boatd_config_dir}
          RENAME ${boatd_config_name} PERMISSIONS OWNER_READ OWNER_WRITE)
  set(BOATD_CONFFILES "${BOATD_CONFIG_FILE}\n")
else()
  message(STATUS "BOATD_CONFIG_FILE is relative: no settings file is installed")
endif()

# Documentation: the owner's README, the copyright notice, a Debian changelog
# (policy wants one in every package, dated reproducibly), the manual pages.
string(TIMESTAMP boatd_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/changelog
     "boatd (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Package built with CPack from the boatd source tree.\n\n"
     " -- ${BOATD_PACKAGE_CONTACT}  ${boatd_changelog_date}\n")
configure_file(${PROJECT_SOURCE_DIR}/packaging/boatd.8.in ${PROJECT_BINARY_DIR}/packaging/boatd.8 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/boatd-motors-off.8.in ${PROJECT_BINARY_DIR}/packaging/boatd-motors-off.8
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/boatd.conf.5.in ${PROJECT_BINARY_DIR}/packaging/boatd.conf.5 @ONLY)
# gzip -9n: no name or time stamp in the archive, as Debian wants.
find_program(BOATD_GZIP gzip REQUIRED)
set(boatd_gzipped "")
foreach(file changelog boatd.8 boatd-motors-off.8 boatd.conf.5)
  set(file ${PROJECT_BINARY_DIR}/packaging/${file})
  add_custom_command(OUTPUT ${file}.gz COMMAND ${BOATD_GZIP} -9nc ${file} > ${file}.gz DEPENDS ${file} VERBATIM)
  list(APPEND boatd_gzipped ${file}.gz)
endforeach()
add_custom_target(boatd_package_docs ALL DEPENDS ${boatd_gzipped})
set(boatd_doc_perms PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${boatd_doc_dir} ${boatd_doc_perms})
install(FILES ${PROJECT_BINARY_DIR}/packaging/boatd.8.gz ${PROJECT_BINARY_DIR}/packaging/boatd-motors-off.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 ${boatd_doc_perms})
install(FILES ${PROJECT_BINARY_DIR}/packaging/boatd.conf.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 ${boatd_doc_perms})
# Lintian's view of the settings file's mode, explained where lintian reads it.
string(REGEX REPLACE "^/" "" BOATD_CONFIG_FILE_IN_PACKAGE "${BOATD_CONFIG_FILE}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/lintian-overrides.in
               ${PROJECT_BINARY_DIR}/packaging/lintian-overrides/${CPACK_DEBIAN_PACKAGE_NAME} @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/lintian-overrides/${CPACK_DEBIAN_PACKAGE_NAME}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides ${boatd_doc_perms})

# Maintainer scripts and the conffile list.
configure_file(${PROJECT_SOURCE_DIR}/packaging/conffiles.in ${PROJECT_BINARY_DIR}/packaging/conffiles @ONLY)
set(CPACK_DEBIAN_CONTROLLER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(cmake/PackagingRemote.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL controller ${BOATD_REMOTE_COMPONENT})
set(CPACK_DEBIAN_CONTROLLER_PACKAGE_NAME ${CPACK_DEBIAN_PACKAGE_NAME})
set(CPACK_DEBIAN_CONTROLLER_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_CONTROLLER_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Every package installs under /usr (and /etc, /lib/systemd), however it was
# configured: the paths built into the unit and the manual pages are the
# install prefix's, so a build for another prefix makes no package at all.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(BOATD_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake.in
               ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
set(CPACK_PACKAGE_CONTACT "${BOATD_PACKAGE_CONTACT}")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_NAME ${CPACK_DEBIAN_PACKAGE_NAME})
set(CPACK_COMPONENT_CONTROLLER_DESCRIPTION "on-board controller of a remote-controlled boat")
# The summary line, then the extended description, wrapped as Debian's
# control files want it. (CPACK_PACKAGE_DESCRIPTION_SUMMARY would put the
# same summary on every package.)
string(CONCAT CPACK_DEBIAN_CONTROLLER_DESCRIPTION
    "on-board controller of a remote-controlled boat\n"
    "boatd keeps one MQTT connection to a broker and takes motor and pin\n"
    "commands from it, drives two DC motors through direction and PWM pins,\n"
    "and publishes the boat's GNSS position and its IPv4 address. It runs as\n"
    "the systemd service boatd.service; its broker settings are in\n"
    "${BOATD_CONFIG_FILE}.\n"
    ".\n"
    "${boatd_gpio_text}")
include(CPack)
