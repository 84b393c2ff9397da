# cmake --install [--prefix PREFIX]: everything the installed command needs,
# laid out as it looks for it:
#   PREFIX/bin/xpsfilter
#   PREFIX/lib/xpsfilter/             the platform and pipeline libraries
#   PREFIX/lib/xpsfilter/filters/     the filter libraries and the driver's helper program
#   PREFIX/share/xpsfilter/printers/standard/
#                                     the example printer with its recording driver
#                                     (--printer PREFIX/share/xpsfilter/printers/standard),
#                                     also the embedded default printer's driver
#   PREFIX/share/xpsfilter/printers/full-bleed/, .../no-imageable-size/
#                                     the other example printers, sharing that driver
#   PREFIX/share/xpsfilter/tickets/   the ticket recipes
#   PREFIX/share/doc/xpsfilter/       README.md and docs/ (with its pictures), laid
#                                     out as in the source tree so that their links hold
# Installed files find their libraries, and the command its filters and
# printers, relative to themselves, so the tree may be moved as a whole and
# uses nothing of the build. What the build makes (the example driver's
# libraries, its language library included) is installed from the build
# folder; the source tree holds only sources.
# The command finds its filters at ../lib/xpsfilter/filters from its own
# folder, so the layout is fixed whatever the platform's library folder.
set(XPS_INSTALL_LIB lib/xpsfilter)
set(XPS_INSTALL_FILTERS ${XPS_INSTALL_LIB}/filters)
set(XPS_INSTALL_PRINTERS share/xpsfilter/printers)
set(XPS_INSTALL_PRINTER ${XPS_INSTALL_PRINTERS}/standard)

set(xps_libraries platform pipeline ripdriverctl)
set(xps_filters pagelayout pageprep pagefinish pageorder pagerip)
foreach(target ${xps_libraries})
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${target} LIBRARY DESTINATION ${XPS_INSTALL_LIB})
  endif()
endforeach()
if(TARGET xpsfilter)
  set_target_properties(xpsfilter PROPERTIES INSTALL_RPATH "$ORIGIN/../${XPS_INSTALL_LIB}")
  install(TARGETS xpsfilter RUNTIME DESTINATION bin)
endif()
foreach(target ${xps_filters} duplexhelper64)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
    install(TARGETS ${target} LIBRARY DESTINATION ${XPS_INSTALL_FILTERS} RUNTIME DESTINATION ${XPS_INSTALL_FILTERS})
  endif()
endforeach()
set(xps_printer_source ${CMAKE_SOURCE_DIR}/examples/printers/standard)
install(FILES ${xps_printer_source}/printer.ini ${xps_printer_source}/default-ticket.xml
  DESTINATION ${XPS_INSTALL_PRINTER})
if(TARGET example_lang64)
  install(FILES ${CMAKE_BINARY_DIR}/printers/standard/driver/3/lang64.so DESTINATION ${XPS_INSTALL_PRINTER}/driver/3)
endif()
foreach(target jobctl64 xpsconv64)
  if(TARGET ${target})
    # driver/3 is six folders below PREFIX.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../../../../../../${XPS_INSTALL_LIB}")
    install(TARGETS ${target} LIBRARY DESTINATION ${XPS_INSTALL_PRINTER}/driver/3)
  endif()
endforeach()
foreach(printer full-bleed no-imageable-size)
  install(FILES ${CMAKE_SOURCE_DIR}/examples/printers/${printer}/printer.ini
    DESTINATION ${XPS_INSTALL_PRINTERS}/${printer})
endforeach()
file(GLOB xps_tickets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/tickets/*.xml)
install(FILES ${xps_tickets} DESTINATION share/xpsfilter/tickets)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/xpsfilter)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION share/doc/xpsfilter/docs)
