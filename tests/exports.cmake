# Each plug-in makes exactly its four named exports visible; everything else stays hidden.
foreach(plugin clustfit clustmsgen)
  if(TARGET ${plugin})
    add_test(NAME exports_${plugin}
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh ${CMAKE_NM}
                     $<TARGET_FILE:${plugin}> ${plugin} qvextent qvextver qvvercn1)
    set_tests_properties(exports_${plugin} PROPERTIES LABELS unit)
  endif()
endforeach()

# The engine for fits over several processes: the plug-in's four and its own entry points.
if(TARGET clustfitdist)
  add_test(NAME exports_clustfitdist
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh ${CMAKE_NM}
                   $<TARGET_FILE:clustfitdist> clustfit qvextent qvextver qvvercn1
                   cfdist_totals_size cfdist_export_totals cfdist_add_totals
                   cfdist_prepare_partition cfdist_run_pass cfdist_install_relay)
  set_tests_properties(exports_clustfitdist PROPERTIES LABELS unit)
  # The sanitizer build makes only unit_tests: the library this unit test reads goes with it.
  if(TARGET unit_tests)
    add_dependencies(unit_tests clustfitdist)
  endif()
endif()
