# Run by CPack on the staged files: strip leaves the compilers' .comment and .note sections,
# which Debian's own packages (dh_strip) drop.
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(binary IN LISTS binaries)
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${binary}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
