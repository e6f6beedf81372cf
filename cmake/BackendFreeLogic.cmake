# The logic's libraries reach the platform only through the seams in src/platform/: none of
# them may link a backend library, directly or through what it links. Checked at configure
# time, so that a link added by mistake stops the build before anything is compiled.

# Every project target `target` links, followed through LINK_LIBRARIES and
# INTERFACE_LINK_LIBRARIES (a static library's private links reach whoever links it). Imported
# targets are not followed: none of them can link a target of this project.
function(tarvo_linked_targets target out)
  set(seen "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(imported ${current} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(direct ${current} LINK_LIBRARIES)
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    foreach(item IN LISTS direct interface)
      # $<LINK_ONLY:x> is how a static library carries its private links; `::@(dir)` marks which
      # directory a link came from.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" item "${item}")
      if(item MATCHES "^::@" OR NOT TARGET "${item}")
        continue()
      endif()
      list(APPEND pending ${item})
    endforeach()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Fails the configuration when one of LOGIC links one of BACKENDS, naming both.
function(tarvo_check_logic_links_no_backend)
  cmake_parse_arguments(ARG "" "" "LOGIC;BACKENDS" ${ARGN})
  foreach(logic IN LISTS ARG_LOGIC)
    tarvo_linked_targets(${logic} linked)
    foreach(backend IN LISTS ARG_BACKENDS)
      if(backend IN_LIST linked)
        message(FATAL_ERROR "${logic} links the backend ${backend}: the logic reaches the platform only "
                            "through the seams in src/platform/; wire the backend in src/app/AppServices.cpp "
                            "(tests and benches in tests/support) and pass it in.")
      endif()
    endforeach()
  endforeach()
endfunction()
