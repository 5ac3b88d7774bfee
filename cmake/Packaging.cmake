# The Debian package: `cpack -G DEB` in a Release build directory (or
# tools/build-deb.sh) makes replybot_<version>_amd64.deb with
#   /usr/bin/replybot                          the program
#   /usr/lib/systemd/system/replybot.service   the service (deploy/)
#   /usr/lib/systemd/system/replybot@.service  its template for shard ranges,
#                                              enabled by nobody (deploy/)
#   /usr/lib/replybot/has-token                the service's start condition
#   /usr/share/replybot/config.json            the template of the settings
#   /usr/share/doc/replybot/, man page         README, README.Debian, ...
# and maintainer scripts (packaging/debian/) that make the system user
# "replybot" and /etc/replybot/config.json and enable the service.
set(REPLYBOT_DEB_MAINTAINER "replybot developers <replybot@example.org>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")

set(deb_src ${CMAKE_SOURCE_DIR}/packaging/debian)
set(deb_gen ${CMAKE_BINARY_DIR}/packaging/debian)

install(TARGETS replybot RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/replybot.service ${CMAKE_SOURCE_DIR}/deploy/replybot@.service
        DESTINATION lib/systemd/system)
install(PROGRAMS ${deb_src}/has-token DESTINATION lib/replybot)
install(FILES ${deb_src}/config.json DESTINATION share/replybot)
install(FILES ${deb_src}/README.Debian ${deb_src}/copyright DESTINATION share/doc/replybot)

# Debian's changelog entry of this version, dated by SOURCE_DATE_EPOCH when
# that is set, so that a rebuild gives the same package.
string(TIMESTAMP REPLYBOT_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${deb_src}/changelog.in ${deb_gen}/changelog @ONLY)
configure_file(${deb_src}/replybot.1 ${deb_gen}/replybot.1 @ONLY)

# Debian ships documentation and manual pages compressed with gzip -9n (no
# name, no time stamp).
set(deb_gz)
foreach(pair "${CMAKE_SOURCE_DIR}/README.md|README.md.gz"
             "${deb_gen}/changelog|changelog.gz"
             "${deb_gen}/replybot.1|replybot.1.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT ${deb_gen}/${to}
                     COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${from} ${deb_gen}/${to}
                     DEPENDS ${from} VERBATIM)
  list(APPEND deb_gz ${deb_gen}/${to})
endforeach()
add_custom_target(deb-files ALL DEPENDS ${deb_gz})
install(FILES ${deb_gen}/README.md.gz ${deb_gen}/changelog.gz DESTINATION share/doc/replybot)
install(FILES ${deb_gen}/replybot.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME replybot)
set(CPACK_PACKAGE_VENDOR "the replybot developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Discord bot that answers messages by fixed rules")
set(CPACK_PACKAGE_DESCRIPTION
    "replybot logs in to Discord's gateway as a bot account and answers every
new message by fixed rules: a contact line for messages about work,
assignments, tasks or projects, and short answers to three exact phrases.
It runs as the systemd service replybot.service under its own system user
and reads its token from /etc/replybot/config.json. A bot on many servers
can run its shards as several instances of replybot@.service instead.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${REPLYBOT_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${REPLYBOT_HOMEPAGE}")
# The shared libraries come from dpkg-shlibdeps; postinst needs adduser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb_src}/postinst ${deb_src}/prerm ${deb_src}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
