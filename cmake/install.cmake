# Install rules for both programs, their manual pages and their shell
# completion; cmake/package.cmake adds the package's own documents and makes
# the Debian package of the same files.

set(package_name mqfeed-mqtap)
set(doc_dir share/doc/${package_name})
find_program(GZIP gzip REQUIRED)

# Compresses source into output at build time: gzip -9n, as Debian's policy
# asks, keeping the name and time out so that a build makes the same bytes.
function(gzip_at_build target source output)
  get_filename_component(dir ${output} DIRECTORY)
  get_filename_component(plain ${output} NAME_WLE)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${dir}/${plain}
    COMMAND ${GZIP} -9nf ${dir}/${plain}
    DEPENDS ${source} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# Installs the files into usr_dir under the prefix /usr, the distribution's
# (as in the package), and into other_dir under any other prefix; an empty
# other_dir: nowhere. Which prefix it is shows only at install time.
function(install_by_prefix usr_dir other_dir)
  set(files "")
  foreach(file ${ARGN})
    string(APPEND files " [[${file}]]")
  endforeach()
  set(code [[
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(dir "@usr_dir@")
    else()
      set(dir "@other_dir@")
    endif()
    if(dir)
      file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${dir}" TYPE FILE FILES@files@)
    endif()
  ]])
  string(CONFIGURE "${code}" code @ONLY)
  install(CODE "${code}")
endfunction()

install(TARGETS mqfeed mqtap RUNTIME DESTINATION bin)

foreach(page mqfeed.1 mqtap.1)
  gzip_at_build(man_${page} ${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION share/man/man1)
endforeach()

# Shell completion, written at build time from the option tables (see
# completion/). bash-completion finds it under any prefix it searches, and
# ~/.local as well; zsh looks in vendor-completions for what a /usr install
# (the distribution's, as in the package) brings, and in site-functions
# under /usr/local.
set(completion_dir ${PROJECT_BINARY_DIR}/completion)
install(FILES ${completion_dir}/bash/mqfeed ${completion_dir}/bash/mqtap
        DESTINATION share/bash-completion/completions)
install_by_prefix(share/zsh/vendor-completions share/zsh/site-functions
                  ${completion_dir}/zsh/_mqfeed ${completion_dir}/zsh/_mqtap)
