# boatd-remote (Architecture: all): the remote-control page with every script
# it loads, under /usr/share/boatd-remote, and a mosquitto drop-in that serves
# it on a WebSockets listener beside boatd's MQTT listener, with logins and an
# ACL. Installing it creates no user and restarts nothing. Its npm packages
# come from web/node_modules, as `npm ci` installs them from the lock file;
# without them the package is left out.
option(BOATD_REMOTE "Build the boatd-remote package (needs npm ci in web/)" ON)
set(BOATD_REMOTE_COMPONENT "")
set(boatd_web ${PROJECT_SOURCE_DIR}/web)
set(boatd_remote_npm_files ${boatd_web}/node_modules/mqtt/dist/mqtt.min.js
    ${boatd_web}/node_modules/leaflet/dist/leaflet.js ${boatd_web}/node_modules/leaflet/dist/leaflet.css)
set(boatd_remote_ready ${BOATD_REMOTE})
foreach(file ${boatd_remote_npm_files})
  if(BOATD_REMOTE AND NOT EXISTS ${file})
    message(STATUS "boatd-remote left out: no ${file} (npm ci in web/ installs it)")
    set(boatd_remote_ready OFF)
  endif()
endforeach()

if(boatd_remote_ready)
  set(BOATD_REMOTE_COMPONENT remote)
  set(BOATD_REMOTE_DIR ${CMAKE_INSTALL_FULL_DATADIR}/boatd-remote)
  set(BOATD_MOSQUITTO_DIR /etc/mosquitto)
  set(BOATD_REMOTE_PASSWORD_FILE ${BOATD_MOSQUITTO_DIR}/boatd-remote.passwd)
  set(BOATD_REMOTE_ACL_FILE ${BOATD_MOSQUITTO_DIR}/boatd-remote.acl)
  set(boatd_read PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(remote_build ${PROJECT_BINARY_DIR}/packaging/remote)

  file(GLOB boatd_page_files CONFIGURE_DEPENDS ${boatd_web}/public/*)
  install(FILES ${boatd_page_files} ${boatd_web}/node_modules/mqtt/dist/mqtt.min.js
          DESTINATION ${CMAKE_INSTALL_DATADIR}/boatd-remote COMPONENT remote ${boatd_read})
  install(FILES ${boatd_web}/node_modules/leaflet/dist/leaflet.js ${boatd_web}/node_modules/leaflet/dist/leaflet.css
          DESTINATION ${CMAKE_INSTALL_DATADIR}/boatd-remote/leaflet COMPONENT remote ${boatd_read})

  configure_file(${PROJECT_SOURCE_DIR}/packaging/remote/boatd-remote.conf.in ${remote_build}/boatd-remote.conf @ONLY)
  install(FILES ${remote_build}/boatd-remote.conf DESTINATION ${BOATD_MOSQUITTO_DIR}/conf.d COMPONENT remote
          ${boatd_read})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/remote/boatd-remote.acl DESTINATION ${BOATD_MOSQUITTO_DIR}
          COMPONENT remote ${boatd_read})

  # The documents Debian wants in every package, and the licences of the
  # two bundled npm packages.
  file(WRITE ${remote_build}/changelog
       "boatd-remote (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
       "  * Package built with CPack from the boatd source tree.\n\n"
       " -- ${BOATD_PACKAGE_CONTACT}  ${boatd_changelog_date}\n")
  add_custom_command(OUTPUT ${remote_build}/changelog.gz
                     COMMAND ${BOATD_GZIP} -9nc ${remote_build}/changelog > ${remote_build}/changelog.gz
                     DEPENDS ${remote_build}/changelog VERBATIM)
  add_custom_target(boatd_remote_docs ALL DEPENDS ${remote_build}/changelog.gz)
  set(remote_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/boatd-remote)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/remote/copyright ${remote_build}/changelog.gz
          DESTINATION ${remote_doc_dir} COMPONENT remote ${boatd_read})
  install(FILES ${boatd_web}/node_modules/mqtt/LICENSE.md DESTINATION ${remote_doc_dir} RENAME mqtt.LICENSE
          COMPONENT remote ${boatd_read})
  install(FILES ${boatd_web}/node_modules/leaflet/LICENSE DESTINATION ${remote_doc_dir} RENAME leaflet.LICENSE
          COMPONENT remote ${boatd_read})
  # The fleet's example: the boat's broker bridged to a shore broker over TLS.
  install(FILES ${PROJECT_SOURCE_DIR}/etc/mosquitto/boat-bridge.conf ${PROJECT_SOURCE_DIR}/etc/mosquitto/shore.conf
          ${PROJECT_SOURCE_DIR}/etc/mosquitto/fleet.acl DESTINATION ${remote_doc_dir}/examples COMPONENT remote
          ${boatd_read})

  configure_file(${PROJECT_SOURCE_DIR}/packaging/remote/postinst.in ${remote_build}/postinst @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/remote/postrm.in ${remote_build}/postrm @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
  file(WRITE ${remote_build}/conffiles
       "${BOATD_MOSQUITTO_DIR}/conf.d/boatd-remote.conf\n${BOATD_REMOTE_ACL_FILE}\n")
  set(CPACK_DEBIAN_REMOTE_PACKAGE_CONTROL_EXTRA ${remote_build}/conffiles ${remote_build}/postinst
                                                ${remote_build}/postrm)

  set(CPACK_DEBIAN_REMOTE_PACKAGE_NAME boatd-remote)
  set(CPACK_DEBIAN_REMOTE_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_REMOTE_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_REMOTE_PACKAGE_DEPENDS mosquitto)
  set(CPACK_DEBIAN_REMOTE_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_REMOTE_PACKAGE_SECTION net)
  set(CPACK_COMPONENT_REMOTE_DESCRIPTION "remote-control page for boatd, served by mosquitto")
  string(CONCAT CPACK_DEBIAN_REMOTE_DESCRIPTION
      "remote-control page for boatd, served by mosquitto\n"
      "A web page that drives a boat run by boatd from a phone or a desktop\n"
      "browser: proportional sticks, a gamepad and buttons for both motors that\n"
      "stop them the moment they are let go, pin commands, the boat's online\n"
      "state, address and position, and its track on a map, saved as GPX. mosquitto\n"
      "serves the page on a WebSockets listener (port 9001) beside boatd's MQTT\n"
      "listener (port 1883), with logins from ${BOATD_REMOTE_PASSWORD_FILE}\n"
      "and the topic rules of ${BOATD_REMOTE_ACL_FILE}.\n"
      ".\n"
      "Installing it creates no user and restarts nothing: add the users with\n"
      "mosquitto_passwd, then restart mosquitto.")
endif()
