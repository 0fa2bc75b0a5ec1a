# Shows that the layer check refuses what the layer table forbids and lets through what it
# allows: each case builds a small tree with one source file, the header it includes and,
# for the cases of headers reached through other headers, the chain behind that header; runs
# tools/check_layers.cmake over it with the real table of docs/ARCHITECTURE.md, and compares
# the outcome and the message.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch> -P tools/check_layers_test.cmake
cmake_minimum_required(VERSION 3.20)

set(check "${SOURCE_DIR}/tools/check_layers.cmake")
set(table "${SOURCE_DIR}/docs/ARCHITECTURE.md")

# file | header it includes | header's path in the tree | expected: pass, or the fault's text
#   [ | what that header includes | its path ]...  (each further pair included by the one before)
set(cases
    "src/device/probe.h|core/context.h|src/core/context.h|of src/core, which src/device may not use"
    "src/core/probe.h|device/feedback.h|src/device/feedback.h|pass"
    "src/checks/probe.cpp|station/sequencer.h|src/station/sequencer.h|of src/station, which src/checks may not use"
    "src/checks/probe.cpp|calibration/paired.h|src/calibration/paired.h|pass"
    "src/instruments/probe.cpp|core/context.h|src/core/context.h|of src/core, which src/instruments may not use"
    "src/server/probe.cpp|testing/fake_env.h|testing/fake_env.h|of testing/fake_env.h, which src/server may not use"
    "src/utilities/probe.cpp|core/text.h|src/core/text.h|of src/core, which src/utilities may not use"
    "src/programs/probe.cpp|station/profiles.h|src/station/profiles.h|pass"
    "sim/probe.cpp|device/flash.h|src/device/flash.h|of src/device, which sim may not use"
    "sim/probe.cpp|device/z5_constants.h|src/device/z5_constants.h|pass"
    "sim/probe.cpp|platform/env.h|src/platform/env.h|of src/platform, which sim may not use"
    "sim/probe.cpp|testing/fake_env.h|testing/fake_env.h|pass"
    "testserver/probe.cpp|device/z5_constants.h|src/device/z5_constants.h|of src/device/z5_constants.h, which testserver may not use"
    "src/device/probe_test.cpp|station/sequencer.h|src/station/sequencer.h|pass"
    "src/device/probe.cpp|device/missing.h||is no file of the tree"
    "src/device/probe.h|<core/context.h>|src/core/context.h|of src/core, which src/device may not use"
    "src/device/probe.h|<vector>||pass"
    "src/device/probe.cpp|records/record.h|src/records/record.h|of a folder outside the layer table"
    # Reached through headers: a back-include in a lower folder's header is found from every
    # file that includes that header, with the chain that leads to it.
    "src/calibration/probe.cpp|run/probe_state.h|src/run/probe_state.h|which reaches src/server/server_link.h (src/run/probe_state.h -> src/server/server_link.h) of src/server, which src/calibration may not use|server/server_link.h|src/server/server_link.h"
    "src/checks/probe.cpp|server/probe_a.h|src/server/probe_a.h|which reaches src/station/sequencer.h (src/server/probe_a.h -> src/calibration/probe_b.h -> src/station/sequencer.h) of src/station, which src/checks may not use|calibration/probe_b.h|src/calibration/probe_b.h|station/sequencer.h|src/station/sequencer.h"
    # Allowed for the header's row, not for the file's: the simulator reaches the platform
    # through FakeEnv only as far as platform/env.h.
    "sim/probe.cpp|testing/fake_env.h|testing/fake_env.h|which reaches src/platform/byte_order.h (testing/fake_env.h -> src/platform/byte_order.h) of src/platform, which sim may not use|platform/byte_order.h|src/platform/byte_order.h"
    "sim/probe.cpp|testing/fake_env.h|testing/fake_env.h|pass|platform/env.h|src/platform/env.h"
    "sim/probe.cpp|sim/probe_a.h|sim/probe_a.h|which reaches src/platform/env.h (sim/probe_a.h -> src/platform/env.h) of src/platform, which sim may not use|platform/env.h|src/platform/env.h"
    "src/checks/probe.cpp|server/probe_a.h|src/server/probe_a.h|pass|calibration/probe_b.h|src/calibration/probe_b.h|core/context.h|src/core/context.h"
    # Headers that include each other are followed once.
    "src/core/probe.cpp|core/probe_a.h|src/core/probe_a.h|pass|core/probe_b.h|src/core/probe_b.h|core/probe_a.h|src/core/probe_a.h")

set(failures 0)
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 header)
  list(GET parts 2 header_path)
  list(GET parts 3 expected)
  math(EXPR n "${n} + 1")
  set(tree "${WORK_DIR}/case${n}")
  file(REMOVE_RECURSE "${tree}")
  if(header MATCHES "^<")
    file(WRITE "${tree}/${file}" "#include ${header}\n")
    string(REGEX REPLACE "^<(.*)>$" "\\1" header "${header}")
  else()
    file(WRITE "${tree}/${file}" "#include \"${header}\"\n")
  endif()
  if(header_path)
    file(WRITE "${tree}/${header_path}" "#pragma once\n")
  endif()
  # The chain behind the header: each file includes the next; a file already written (headers
  # that include each other) gets the include added.
  set(chain)
  list(LENGTH parts fields)
  if(fields GREATER 4)
    list(SUBLIST parts 4 -1 chain)
  endif()
  set(includer "${header_path}")
  while(chain)
    list(POP_FRONT chain next_header next_path)
    file(APPEND "${tree}/${includer}" "#include \"${next_header}\"\n")
    if(NOT EXISTS "${tree}/${next_path}")
      file(WRITE "${tree}/${next_path}" "#pragma once\n")
    endif()
    set(includer "${next_path}")
  endwhile()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${tree} -DTABLE=${table} -P "${check}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "pass")
    if(NOT rc EQUAL 0)
      message("case ${n}: ${file} including \"${header}\" should pass, but:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${out}" "${file} includes \"${header}\"" named)
    string(FIND "${out}" "${expected}" said)
    if(rc EQUAL 0 OR named EQUAL -1 OR said EQUAL -1)
      message("case ${n}: ${file} including \"${header}\" should fail with \"${expected}\", "
              "but (status ${rc}):\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${n} layer-check cases went wrong")
endif()
message("all ${n} layer-check cases came out as the table says")
