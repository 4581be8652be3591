# qor_aux.dll: the exports under their plain names from module/qor_aux.def,
# linked statically so that it needs no MinGW runtime DLL, with a version
# resource, and two import libraries: MinGW's libqor_aux.dll.a and
# qor_aux.lib for Microsoft's linker.
set(QOR_DEF_FILE ${PROJECT_BINARY_DIR}/qor_aux.def)
file(READ ${PROJECT_SOURCE_DIR}/module/qor_aux.def def_text)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  string(REGEX REPLACE "(\n    [A-Z_0-9]+)@[0-9]+" "\\1" def_text "${def_text}")
  string(REGEX REPLACE ";[^\n]*\n" "" def_text "${def_text}")
  set(def_text "; The exports of qor_aux.dll (64-bit).\n${def_text}")
  set(llvm_machine i386:x86-64)
else()
  set(llvm_machine i386)
endif()
file(CONFIGURE OUTPUT ${QOR_DEF_FILE} CONTENT "${def_text}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/module/qor_aux.def)

enable_language(RC)
configure_file(${PROJECT_SOURCE_DIR}/module/qor_aux.rc.in ${PROJECT_BINARY_DIR}/qor_aux.rc @ONLY)
target_sources(qor_aux PRIVATE ${QOR_DEF_FILE} ${PROJECT_BINARY_DIR}/qor_aux.rc)
set_target_properties(qor_aux PROPERTIES PREFIX "" IMPORT_PREFIX lib)
target_link_options(qor_aux PRIVATE -static -Wl,--kill-at)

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
