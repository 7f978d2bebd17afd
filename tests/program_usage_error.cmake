# Runs the built program with a wrong attended word and checks its streams and
# exit code byte for byte.
execute_process(
    COMMAND ${EMULATOR} "${PROGRAM}" service 1 f Attended
    RESULT_VARIABLE code
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
set(expected "Error: quorssh-host-rdp service [port] [file] [attended [seconds]]: not Attended\n")
if(NOT code EQUAL 1)
    message(FATAL_ERROR "exit code ${code}, expected 1")
endif()
if(NOT out STREQUAL "")
    message(FATAL_ERROR "standard output not empty: [${out}]")
endif()
if(NOT err STREQUAL expected)
    message(FATAL_ERROR "standard error was [${err}], expected [${expected}]")
endif()
