# zarn_embed(<target> <name> <dir>)
#
# Builds the folder <dir> (relative to the calling CMakeLists.txt, or absolute) into <target> as a
# read-only file tree. The top level of the tree holds one directory named after <dir>'s last
# component, with every file and subdirectory below it, so zarn_embed(zarn_api apiMigrations
# migrations) gives the entries "migrations" and "migrations/<file>". The generated header
# "embedded/<name>.hpp" declares `const embed::FS& embedded::<name>()`.
#
# The table is generated at build time by cmake/embed_gen.cmake (CMake itself, no other tool), so
# editing an embedded file rebuilds it; adding or removing a file re-runs CMake, whose glob lists
# the files to depend on.
set(ZARN_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)

function(zarn_embed target name dir)
  get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "zarn_embed: ${dir} is not a directory")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")

  set(out_dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(cpp ${out_dir}/${name}.cpp)
  set(hpp ${out_dir}/${name}.hpp)
  add_custom_command(
    OUTPUT ${cpp} ${hpp}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DDIR=${dir} -DOUT_CPP=${cpp} -DOUT_HPP=${hpp} -P
            ${ZARN_EMBED_GENERATOR}
    DEPENDS ${files} ${ZARN_EMBED_GENERATOR}
    COMMENT "Embedding ${dir} as embedded::${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${cpp} ${hpp})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC zarn_embed)
endfunction()
