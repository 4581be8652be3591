# qor_aux.dll: the exports under their plain names from shell/qor_aux.def,
# linked statically so that it needs no MinGW runtime DLL, with a version
# resource, and two import libraries: MinGW's libqor_aux.dll.a and
# qor_aux.lib for Microsoft's linker.
set(QOR_DEF_FILE ${PROJECT_BINARY_DIR}/qor_aux.def)
file(READ ${PROJECT_SOURCE_DIR}/shell/qor_aux.def def_text)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  string(REGEX REPLACE "(\n    [A-Z_0-9]+)@[0-9]+" "\\1" def_text "${def_text}")
  string(REGEX REPLACE ";[^\n]*\n" "" def_text "${def_text}")
  set(def_text "; The exports of qor_aux.dll (64-bit).\n${def_text}")
  set(llvm_machine i386:x86-64)
else()
  set(llvm_machine i386)
endif()
file(CONFIGURE OUTPUT ${QOR_DEF_FILE} CONTENT "${def_text}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/shell/qor_aux.def)

enable_language(RC)
configure_file(${PROJECT_SOURCE_DIR}/shell/qor_aux.rc.in ${PROJECT_BINARY_DIR}/qor_aux.rc @ONLY)
target_sources(qor_aux PRIVATE ${QOR_DEF_FILE} ${PROJECT_BINARY_DIR}/qor_aux.rc)
set_target_properties(qor_aux PROPERTIES PREFIX "" IMPORT_PREFIX lib)
# Release DLLs are stripped of their symbol tables (a third of the size).
target_link_options(qor_aux PRIVATE -static -Wl,--kill-at $<$<CONFIG:Release,MinSizeRel>:-s>)

# ld's own import library would name the 32-bit imports as decorated symbols
# of the DLL, which it does not have; dlltool -k writes one that binds the
# decorated symbols to the plain names.
find_program(QOR_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16)
set(import_commands
  COMMAND ${CMAKE_DLLTOOL} -k -d ${QOR_DEF_FILE} -D qor_aux.dll -l $<TARGET_LINKER_FILE:qor_aux>)
if(QOR_LLVM_DLLTOOL)
  set(QOR_MSVC_IMPORT_LIB ${PROJECT_BINARY_DIR}/qor_aux.lib)
  list(APPEND import_commands
    COMMAND ${QOR_LLVM_DLLTOOL} -m ${llvm_machine} -k -d ${QOR_DEF_FILE} -D qor_aux.dll
            -l ${QOR_MSVC_IMPORT_LIB})
else()
  message(STATUS "llvm-dlltool not found: no qor_aux.lib for Microsoft's linker")
endif()
add_custom_command(TARGET qor_aux POST_BUILD ${import_commands} VERBATIM)

# install: the DLL in bin/, beside the import libraries and the .def in lib/.
install(FILES ${QOR_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(QOR_MSVC_IMPORT_LIB)
  install(FILES ${QOR_MSVC_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# qor_aux-<version>-win32.zip or -win64.zip (target qor_aux_zip): the DLL,
# its import libraries, the .def, the qor tool (qor.exe), the C header, a
# short text on using them, the host guide and the licence, in one folder of
# the zip's name.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QOR_WINDOWS_ARCH win64)
  set(QOR_WINDOWS_BITS 64)
else()
  set(QOR_WINDOWS_ARCH win32)
  set(QOR_WINDOWS_BITS 32)
endif()
set(zip_name qor_aux-${PROJECT_VERSION}-${QOR_WINDOWS_ARCH})
configure_file(${PROJECT_SOURCE_DIR}/cmake/windows-readme.txt.in
  ${PROJECT_BINARY_DIR}/windows-readme.txt @ONLY NEWLINE_STYLE CRLF)
set(stage ${PROJECT_BINARY_DIR}/zip-stage/${zip_name})
set(zip_files $<TARGET_FILE:qor_aux> $<TARGET_LINKER_FILE:qor_aux> ${QOR_DEF_FILE})
set(zip_depends qor_aux)
if(QOR_BUILD_TOOLS)
  list(APPEND zip_files $<TARGET_FILE:qor_cli>)
  list(APPEND zip_depends qor_cli)
endif()
if(QOR_MSVC_IMPORT_LIB)
  list(APPEND zip_files ${QOR_MSVC_IMPORT_LIB})
endif()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${zip_name}.zip
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/zip-stage
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/include
  COMMAND ${CMAKE_COMMAND} -E copy ${zip_files} ${stage}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/include/qor_aux.h ${stage}/include
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/windows-readme.txt ${stage}/README.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/hosts.md ${stage}/hosts.md
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/LICENSE ${stage}/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E rm -f ${PROJECT_BINARY_DIR}/${zip_name}.zip
  COMMAND ${CMAKE_COMMAND} -E chdir ${PROJECT_BINARY_DIR}/zip-stage
          ${CMAKE_COMMAND} -E tar cf ${PROJECT_BINARY_DIR}/${zip_name}.zip --format=zip ${zip_name}
  DEPENDS ${zip_depends} ${PROJECT_SOURCE_DIR}/include/qor_aux.h ${PROJECT_BINARY_DIR}/windows-readme.txt
          ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/docs/hosts.md
  VERBATIM)
add_custom_target(qor_aux_zip DEPENDS ${PROJECT_BINARY_DIR}/${zip_name}.zip)
