# Each module target exports only its front-door headers: a consumer that includes a module's
# private header fails to compile. The include lines stay "zip/zip.hpp" and so on; what a target
# sees is decided here, by folders of symbolic links in the build tree.
#
#   front/<target>/<module>/<header>  one link per front door; the target's PUBLIC include folder.
#   private/<module>/<module>         a link to src/<module>; the module's own sources (and tests of
#                                     its internals) reach its private headers through it.
#
# A front door reached through its link cannot quote-include a private sibling (the search starts
# in the link's folder): a front door includes only other front doors and system headers.

# orvex_module(<target> <module> FRONT <header>...): <target> is built from src/<module> and offers
# these headers of src/<module>.
function(orvex_module target module)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FRONT")
  set(front "${CMAKE_BINARY_DIR}/front/${target}")
  # Links left from a former list of front doors would keep a header reachable.
  file(GLOB_RECURSE stale LIST_DIRECTORIES false "${front}/*")
  if(stale)
    file(REMOVE ${stale})
  endif()
  foreach(header IN LISTS arg_FRONT)
    set(real "${CMAKE_SOURCE_DIR}/src/${module}/${header}")
    if(NOT EXISTS "${real}")
      message(FATAL_ERROR "${target}: front door ${module}/${header} does not exist")
    endif()
    get_filename_component(folder "${front}/${module}/${header}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(CREATE_LINK "${real}" "${front}/${module}/${header}" SYMBOLIC)
    # the front_doors test checks that each one is found, with all it includes, by a consumer
    set_property(GLOBAL APPEND PROPERTY ORVEX_FRONT_DOORS "${target} ${module}/${header} reach")
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${front}")
  else()
    orvex_private_headers(${target} ${module})
    target_include_directories(${target} PUBLIC "${front}")
  endif()
endfunction()

# orvex_private_headers(<target> <module>...): <target> reaches behind these modules' front doors,
# by the paths their own sources use (a module itself, or a test of its internals).
function(orvex_private_headers target)
  foreach(module IN LISTS ARGN)
    set(folder "${CMAKE_BINARY_DIR}/private/${module}")
    if(NOT IS_SYMLINK "${folder}/${module}")
      file(MAKE_DIRECTORY "${folder}")
      file(CREATE_LINK "${CMAKE_SOURCE_DIR}/src/${module}" "${folder}/${module}" SYMBOLIC)
    endif()
    target_include_directories(${target} BEFORE PRIVATE "${folder}")
  endforeach()
endfunction()

# orvex_uses_headers(<target> <PUBLIC|PRIVATE|INTERFACE> <module target>...): <target> includes the
# front doors of these targets without linking their code (their declarations are all it uses).
function(orvex_uses_headers target scope)
  foreach(other IN LISTS ARGN)
    target_include_directories(${target} ${scope}
      $<TARGET_PROPERTY:${other},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()
