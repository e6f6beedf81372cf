# The installed documentation (man page, completions, copyright, changelog) and the Debian
# package that `cmake --build BUILD --target package` makes of the install.
include(GNUInstallDirs)

# Debian's own packages install directories 0755 and files 0644 whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

find_program(TARVO_GZIP gzip REQUIRED)
set(docs ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/docs/tarvo-capture.1 ${docs}/tarvo-capture.1 @ONLY)
# -n keeps the build time out of the archive, so two builds give the same bytes.
add_custom_command(OUTPUT ${docs}/tarvo-capture.1.gz ${docs}/changelog.gz
  COMMAND ${TARVO_GZIP} -9nc ${docs}/tarvo-capture.1 > ${docs}/tarvo-capture.1.gz
  COMMAND ${TARVO_GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${docs}/changelog.gz
  DEPENDS ${docs}/tarvo-capture.1 ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(tarvo_docs ALL DEPENDS ${docs}/tarvo-capture.1.gz ${docs}/changelog.gz)

install(FILES ${docs}/tarvo-capture.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${docs}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(completions ${CMAKE_SOURCE_DIR}/src/app/data/completions)
install(FILES ${completions}/tarvo-capture.bash RENAME tarvo-capture
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${completions}/_tarvo-capture DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${completions}/tarvo-capture.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

set(TARVO_PACKAGE_MAINTAINER "Tarvo录屏 developers <developers@tarvocapture.github.io>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo-capture)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarvo录屏 developers")
set(CPACK_PACKAGE_CONTACT ${TARVO_PACKAGE_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARVO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the binary loads at run time without linking it: Qt's Wayland platform and SVG image
# plugins (the icons are SVG).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-wayland, libqt6svg6")
# Chinese glyphs for the interface; the sound server, the portal and the file manager's
# interface are the desktop's own.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei, pipewire-pulse | pulseaudio, xdg-desktop-portal")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screen recorder with a Chinese interface")
# CPack puts the summary first and indents the rest as Debian's control file wants it.
set(CPACK_PACKAGE_DESCRIPTION "Tarvo录屏 records a whole display, a region of one or a single window at its
native pixel size, with the computer's own sound, a microphone and the
pointer, into HEVC or H.264 in MP4, or ProRes 422 in QuickTime for editing.

Recordings pause and resume with sound and picture in step, and are written
crash-safe: a crash or a power cut loses about a second, and an unfinished
file is repaired at the next start. It records on X11 and on Wayland through
the desktop's ScreenCast portal and PipeWire, from its window, the tray,
global shortcuts, the command line and D-Bus.")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/StripNotes.cmake)
include(CPack)
