# Writes corvix.pc at install time, for the prefix the install is made to.
# Set by the install rule: CORVIX_PC_TEMPLATE, CORVIX_PC_FILE, CORVIX_PC_LIBDIR,
# CORVIX_PC_INCLUDEDIR (each as GNUInstallDirs gives it, relative to the
# prefix or absolute), CORVIX_PC_VERSION, CORVIX_PC_REQUIRES_PRIVATE (the
# packages of the decoders' libraries) and CORVIX_PC_LIBS_PRIVATE (what a
# static link needs besides the library); CMAKE_INSTALL_PREFIX is the
# install's own (without DESTDIR, which only stages the files).
foreach(dir LIBDIR INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${CORVIX_PC_${dir}}")
    set(CORVIX_PC_${dir} "\${prefix}/${CORVIX_PC_${dir}}")
  endif()
endforeach()
# pkg-config reads a space as the end of a flag unless it is escaped.
string(REPLACE " " "\\ " CORVIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  string(REPLACE " " "\\ " CORVIX_PC_${dir} "${CORVIX_PC_${dir}}")
endforeach()
configure_file("${CORVIX_PC_TEMPLATE}" "${CORVIX_PC_FILE}" @ONLY)
