# Read by CTest after the cluster tests are discovered: gtest_discover_tests
# cannot hand a list of labels on, so they get both here.
if(cluster_e2e_test_TESTS)
  set_tests_properties(${cluster_e2e_test_TESTS} PROPERTIES LABELS "e2e;nats")
endif()
