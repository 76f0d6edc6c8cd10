# The desktop window's tests: the start-up without a display (both trees); the window under a virtual display
# (label `ventana`) and the test page in headless Chromium over `--servir` (label `navegador`), release tree only.
add_test(NAME shell_sin_pantalla COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/sin_pantalla_test.sh
                                         $<TARGET_FILE:vasmir_prueba>)
set_tests_properties(shell_sin_pantalla PROPERTIES TIMEOUT 60)

if(NOT VASMIR_SANITIZE)
    set(VASMIR_CAPTURAS ${CMAKE_BINARY_DIR}/capturas)
    add_test(NAME shell_ventana
             COMMAND xvfb-run -a -s "-screen 0 1600x1000x24" python3 ${CMAKE_CURRENT_SOURCE_DIR}/ventana_test.py
                     $<TARGET_FILE:vasmir_prueba> $<TARGET_FILE:qorv_tool> ${VASMIR_CAPTURAS})
    # `xvfb-run -a` picks its display by looking for lock files, which two runs started at once may both find
    # free: the tests under a virtual display take turns.
    set_tests_properties(shell_ventana PROPERTIES LABELS ventana TIMEOUT 300 RESOURCE_LOCK pantalla_virtual)
    vasmir_coste(shell_ventana)

    add_test(NAME shell_navegador COMMAND node --test ${CMAKE_CURRENT_SOURCE_DIR}/navegador.test.mjs)
    set_tests_properties(
        shell_navegador
        PROPERTIES LABELS navegador TIMEOUT 300
                   ENVIRONMENT "VASMIR_PRUEBA=$<TARGET_FILE:vasmir_prueba>;QORV_TOOL=$<TARGET_FILE:qorv_tool>;VASMIR_WEB=${PROJECT_SOURCE_DIR}/web;CAPTURAS=${VASMIR_CAPTURAS}")
endif()

# The dialog filters, against GTK's own matching, what of the server's addresses may leave the window and what
# may become its page (no display needed).
add_executable(shell_ventana_tests filtros_test.cpp direcciones_fuera_test.cpp navegacion_test.cpp aceleracion_test.cpp)
target_link_libraries(shell_ventana_tests PRIVATE vasmir_ventana PkgConfig::WEBKIT GTest::gtest_main vasmir_warnings
                                                  vasmir_test_code)
vasmir_gtest(shell_ventana_tests)
