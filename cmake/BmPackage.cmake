# Install layout and the Debian packages (cpack -G DEB in the build folder):
#   benchmate          the station, its camera libraries and benchmate-mdbread (/usr/lib/benchmate),
#                      desktop entry, icons, /etc/benchmate/config.ini
#   benchmate-idd      the ID services daemon, its systemd unit and system user
#   benchmate-tools    benchmate-pool, idapply, benchmate-records
#   benchmate-camsim   the camera simulator (training, demos) and its demo fleet
# Programs in /usr/bin find the camera libraries through RUNPATH $ORIGIN/../lib/benchmate; no
# build-tree path is left in an installed file (CMake swaps the build RUNPATH at install).
include(GNUInstallDirs)

# Private programs and libraries under <prefix>/lib, not the multiarch folder (Debian's rule for
# a package's own folder). The settings and the unit have fixed homes whatever the prefix: the
# station reads /etc/benchmate/config.ini, and the unit starts /usr/bin/benchmate-idd.
set(BM_PRIVATE_LIBDIR lib/benchmate)
set(BM_DATADIR ${CMAKE_INSTALL_DATADIR}/benchmate)

foreach(program benchmate-idd benchmate-pool idapply benchmate-records camsim)
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${BM_PRIVATE_LIBDIR}")
endforeach()
# --version of every installed program (app/ProgramVersion.h).
foreach(program benchmate benchmate-idd benchmate-pool idapply benchmate-records camsim)
  target_compile_definitions(${program} PRIVATE BM_VERSION="${PROJECT_VERSION}")
endforeach()

install(TARGETS benchmate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT station)
install(TARGETS tqnetsdk tqrtspclient tqplayer
        LIBRARY DESTINATION ${BM_PRIVATE_LIBDIR} COMPONENT station NAMELINK_SKIP)
install(TARGETS benchmate-mdbread RUNTIME DESTINATION ${BM_PRIVATE_LIBDIR} COMPONENT station)
install(FILES ${PROJECT_SOURCE_DIR}/res/benchmate.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT station)
install(FILES ${PROJECT_SOURCE_DIR}/res/benchmate.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT station)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/res/icons/${size}/benchmate.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT station)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/res/config.ini DESTINATION /etc/benchmate COMPONENT station)
# The operator's guide with the screenshots it shows.
install(FILES ${PROJECT_SOURCE_DIR}/docs/operator.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/benchmate COMPONENT station)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/screenshots DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/benchmate
        COMPONENT station FILES_MATCHING PATTERN "*.png")

install(TARGETS benchmate-idd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT idd)
install(FILES ${PROJECT_SOURCE_DIR}/tools/idd/benchmate-idd.service DESTINATION /lib/systemd/system COMPONENT idd)

install(TARGETS benchmate-pool idapply benchmate-records RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tools)

# camsim stays in /usr/bin: trainers start it by hand, beside the station.
install(TARGETS camsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT camsim)
install(FILES ${PROJECT_SOURCE_DIR}/tools/camsim/fleet-demo.xml DESTINATION ${BM_DATADIR} COMPONENT camsim)

# Manual pages (docs/man/*.md through pandoc) and each package's copyright and changelog.
set(BM_MAN_PAGES benchmate:station benchmate-idd:idd benchmate-pool:tools idapply:tools benchmate-records:tools
                 camsim:camsim)
find_program(PANDOC pandoc)
set(man_outputs)
foreach(entry IN LISTS BM_MAN_PAGES)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 page)
  list(GET parts 1 component)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.1.md)
  set(output ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  if(PANDOC AND EXISTS ${source})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${PANDOC} -s -t man ${source} -o ${PROJECT_BINARY_DIR}/man/${page}.1
      COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/man/${page}.1
      DEPENDS ${source} VERBATIM)
    list(APPEND man_outputs ${output})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_outputs})

# Debian wants the changelog compressed, without a time stamp.
set(changelog ${PROJECT_BINARY_DIR}/package/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/res/debian/changelog > ${changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/res/debian/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelog})
foreach(component station idd tools camsim)
  if(component STREQUAL "station")
    set(package benchmate)
  else()
    set(package benchmate-${component})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/res/debian/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME benchmate)
set(CPACK_PACKAGE_VENDOR "Benchmate")
set(CPACK_PACKAGE_CONTACT "Benchmate maintainers <benchmate@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each description's first line is its package's synopsis.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL station idd tools camsim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The camera libraries are ours, in a private folder: dpkg-shlibdeps finds them there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_STATION_PACKAGE_NAME benchmate)
set(CPACK_DEBIAN_STATION_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/res/debian/benchmate/conffiles)
# What the station starts or loads by name rather than by linking: Qt's platform plugins and
# its Chinese translations, the CJK font, 7-Zip for the legacy backups, the credential store.
set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS
    "qt6-qpa-plugins, qt6-translations-l10n, fonts-wqy-microhei | fonts-noto-cjk, 7zip | p7zip-full")
set(CPACK_DEBIAN_STATION_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_STATION_PACKAGE_SUGGESTS "benchmate-idd, benchmate-tools, benchmate-camsim")
set(CPACK_DEBIAN_STATION_DESCRIPTION
    "production-line station for IP cameras\nThe station tests cameras on a production line: it finds them, opens their\nstreams, runs the test steps, hands out device IDs and records each test.")

set(CPACK_DEBIAN_IDD_PACKAGE_NAME benchmate-idd)
set(CPACK_DEBIAN_IDD_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_IDD_DESCRIPTION
    "ID allocation services of the camera production line\nThe daemon answers the cameras' requests for P2P IDs (UDP 3003) and MAC\naddresses (UDP 3004) from the station's pools, without a display.")
set(CPACK_DEBIAN_IDD_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/res/debian/benchmate-idd/postinst ${PROJECT_SOURCE_DIR}/res/debian/benchmate-idd/prerm
    ${PROJECT_SOURCE_DIR}/res/debian/benchmate-idd/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME benchmate-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "7zip | p7zip-full")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "command-line tools of the camera production line\nbenchmate-pool manages the ID pools, idapply asks the ID services as a\ncamera would, benchmate-records searches and exports the test records.")

set(CPACK_DEBIAN_CAMSIM_PACKAGE_NAME benchmate-camsim)
set(CPACK_DEBIAN_CAMSIM_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-ugly, gstreamer1.0-x")
set(CPACK_DEBIAN_CAMSIM_DESCRIPTION
    "IP camera simulator for training and demonstrations\ncamsim answers as a fleet of cameras (native protocol, ONVIF, RTSP streams)\nso the station can be shown and learnt without real cameras.")

include(CPack)
