# Runs the built program with ARGS and checks that it exits with 1, writes
# nothing on standard output and exactly the EXPECTED file on standard error.
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(
    COMMAND ${EMULATOR} "${PROGRAM}" ${args}
    RESULT_VARIABLE code
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
file(READ "${EXPECTED}" expected)
if(NOT code EQUAL 1)
    message(FATAL_ERROR "exit code ${code}, expected 1")
endif()
if(NOT out STREQUAL "")
    message(FATAL_ERROR "standard output not empty: [${out}]")
endif()
if(NOT err STREQUAL expected)
    message(FATAL_ERROR "standard error was [${err}], expected [${expected}]")
endif()
