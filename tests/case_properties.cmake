# Read by CTest in every test folder once its GoogleTest cases are known (their names are in
# the <target>_TESTS lists of the discovery): properties of cases by name, wherever their
# binary is. Most cases only wait on the LXD daemon, in containers of their own, and run side
# by side under `ctest -j`; these below cannot, or are picked for a sanitizer run.

# They measure their own time limits or lower the descriptor limit, or pull twenty thousand
# files within the usual four minutes of a job: alone, so that no neighbour's load moves
# what they measure.
set(skiff_run_alone "^LimitsTest\\." "^LandingGuarantees\\.TwentyThousandFiles")
# They make copies that fail in the daemon (no root disk): a copy of a running container
# made beside such a failure can hang in "Creating instance" for good, so no other case's
# copies run meanwhile.
list(APPEND skiff_run_alone "^BackupJobs\\.AFailedJob" "^Lab/OverBothTransports\\.FailedOperations")
# It freezes one running source ten times in a row. Beside other cases' load, the daemon's
# freeze (liblxc, waiting on the container's monitor) has hung for good, and with it the copy
# ("Creating instance", not cancellable): alone, no other container starts or stops meanwhile.
list(APPEND skiff_run_alone "^BackupJobs\\.TwoJobsOfOneRunningContainerAtOnce")
# A hundred running copies killed and recovered at once, timed: alone, so that no
# neighbour's load moves the recovery's time.
list(APPEND skiff_run_alone "^ManyInterrupted\\.")
# They load the lab daemon hard (hundreds of execs or files at once): one at a time.
set(skiff_lab_load "^Lab/OverBothTransports\\.TwoHundredExecs" "^BackupJobs\\.AThousandFiles")
# Ten commands of 64 MiB of output each, four at a time: one at a time as well.
list(APPEND skiff_lab_load "^Lab/OverBothTransports\\.OutputExactlyAtTheBound")
# The cases that drive threads and coroutines at once (the HTTP server, the registry, the
# pull, locks, logging from many threads, a stop mid-job): the ThreadSanitizer run takes
# them by their label, concurrency.
set(skiff_concurrency "^Routing\\." "^Startup\\.EachRequest" "^RegistryTest\\." "^ContainerLocks\\."
    "^Concurrency\\." "^FilePull\\." "^LandingGuarantees\\.SigtermCancels" "^BackupJobs\\.TwoJobsOfOneRunning"
    "^ServiceUnit\\.RunByHand" "^JobEnds\\.Shutdown" "^StreamPull\\.")
# A request cut from the handler for a new client: the accept loop's thread and the connection's.
list(APPEND skiff_concurrency "^LimitsTest\\.RequestsStalledOnTheDaemon")

function(skiff_case_matches test patterns out)
  set(${out} FALSE PARENT_SCOPE)
  foreach(pattern IN LISTS ${patterns})
    if(test MATCHES "${pattern}")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

get_cmake_property(skiff_variables VARIABLES)
foreach(skiff_list IN LISTS skiff_variables)
  if(NOT skiff_list MATCHES "_TESTS$")
    continue()
  endif()
  foreach(skiff_case IN LISTS ${skiff_list})
    skiff_case_matches("${skiff_case}" skiff_run_alone alone)
    if(alone)
      set_tests_properties("${skiff_case}" PROPERTIES RUN_SERIAL TRUE)
    endif()
    skiff_case_matches("${skiff_case}" skiff_lab_load load)
    if(load)
      set_tests_properties("${skiff_case}" PROPERTIES RESOURCE_LOCK lab_load)
    endif()
    skiff_case_matches("${skiff_case}" skiff_concurrency concurrent)
    if(concurrent)
      set_tests_properties("${skiff_case}" PROPERTIES LABELS concurrency)
    endif()
  endforeach()
endforeach()
