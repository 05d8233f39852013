# Each plug-in makes exactly its four named exports visible; everything else stays hidden.
foreach(plugin clustfit clustmsgen)
  if(TARGET ${plugin})
    add_test(NAME exports_${plugin}
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh ${CMAKE_NM}
                     $<TARGET_FILE:${plugin}> ${plugin} qvextent qvextver qvvercn1)
    set_tests_properties(exports_${plugin} PROPERTIES LABELS unit)
  endif()
endforeach()
